// scanlink-ui.exe: the Start menu's "Scanlink". It starts
// `scanlink.exe ui --no-browser [ITS OWN ARGUMENTS]` from its own folder
// with no console window (CREATE_NO_WINDOW), the server's output going to
// %LOCALAPPDATA%\scanlink\ui.log; waits for the address the server prints,
// opens it in the default browser and exits. The server goes on until the
// user signs out (or ends it in the Task Manager).
//
// Started again while that server runs, it opens the same address (the
// session token in it stays valid) instead of starting a second server.
// The named mutex "Local\scanlink-ui" (one per logon session) tells: the
// launcher that creates it owns it while the server starts, and the server
// inherits a handle to it, which keeps the mutex in being for as long as
// the server runs. A later launcher that finds the mutex waits until it is
// released (the first launcher releases it once the address is in the log,
// or the server has failed) and then reads the address from the log.
// Once the server has ended, no one holds the mutex and the next start
// starts a new server.
//
// What goes wrong is shown in a message box: the server's last words when
// it ended before printing its address.
#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kMutexName[] = L"Local\\scanlink-ui";
constexpr wchar_t kTitle[] = L"Scanlink";
// A first start on a busy machine (a virus scanner looking at a new
// program, or wine) takes seconds; a server that has not printed its
// address after this long is ended.
constexpr DWORD kStartDeadlineMs = 120000;
constexpr char kAddressLine[] = "scanlink ui: http://";

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

void tell(const std::wstring& text) { ::MessageBoxW(nullptr, text.c_str(), kTitle, MB_OK | MB_ICONERROR); }

std::wstring environment(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

// The folder of this program (where scanlink.exe lies), without a trailing
// backslash.
std::wstring ownFolder() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L'\\'));
}

// What follows the program's name on its command line, as given.
std::wstring ownArguments() {
    const wchar_t* line = ::GetCommandLineW();
    if (*line == L'"') {
        ++line;
        while (*line != 0 && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line != 0 && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

// The whole file, read while another process writes it.
std::string readShared(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    ::CloseHandle(file);
    return text;
}

// The address in the server's output ("scanlink ui: http://...").
std::optional<std::string> addressIn(const std::string& log) {
    size_t at = 0;
    while ((at = log.find(kAddressLine, at)) != std::string::npos) {
        if (at == 0 || log[at - 1] == '\n') {
            const size_t start = at + sizeof "scanlink ui: " - 1;
            const size_t end = log.find_first_of("\r\n", start);
            if (end != std::string::npos) return log.substr(start, end - start);
        }
        at += 1;
    }
    return std::nullopt;
}

// The last lines of the server's output, for a message.
std::wstring lastWords(const std::string& log) {
    constexpr size_t kMost = 1500;
    return widen(log.size() > kMost ? "..." + log.substr(log.size() - kMost) : log);
}

bool openInBrowser(const std::string& url) {
    const std::wstring wide = widen(url);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        tell(L"Scanlink runs at " + wide + L", but the default browser could not be opened (ShellExecute " +
             std::to_wstring(result) + L"). Open that address yourself.");
        return false;
    }
    return true;
}

class Launcher {
public:
    int run();

private:
    // This launcher owns the mutex: starts the server and waits for its
    // address; empty after a failure, which failure_ then tells (once the
    // mutex is released: a launcher waiting for it need not wait for the
    // message to be read).
    std::optional<std::string> startServer(HANDLE mutex);

    std::wstring folder_ = ownFolder();
    std::wstring log_;
    std::wstring failure_;
};

std::optional<std::string> Launcher::startServer(HANDLE mutex) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = ::CreateFileW(log_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        failure_ = L"Scanlink cannot write " + log_ + L" (error " + std::to_wstring(::GetLastError()) + L").";
        return std::nullopt;
    }
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // The server inherits exactly these: its standard handles and the mutex.
    std::vector<HANDLE> handles{out, mutex};
    if (in != INVALID_HANDLE_VALUE) handles.push_back(in);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed = ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                                    handles.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in != INVALID_HANDLE_VALUE ? in : nullptr;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = out;
    startup.lpAttributeList = listed ? attributes : nullptr;

    const std::wstring program = folder_ + L"\\scanlink.exe";
    std::wstring commandLine = L"\"" + program + L"\" ui --no-browser";
    if (const std::wstring more = ownArguments(); !more.empty()) commandLine += L" " + more;
    // The server's relative paths (--jobs, files) from the user's folder.
    const std::wstring home = environment(L"USERPROFILE");
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(
        program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
        home.empty() ? nullptr : home.c_str(), &startup.StartupInfo, &info);
    const DWORD startError = ::GetLastError();
    if (listed) ::DeleteProcThreadAttributeList(attributes);
    ::CloseHandle(out);
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    if (!started) {
        failure_ = L"Scanlink cannot start " + program + L" (error " + std::to_wstring(startError) + L").";
        return std::nullopt;
    }
    ::CloseHandle(info.hThread);

    std::optional<std::string> url;
    const ULONGLONG deadline = ::GetTickCount64() + kStartDeadlineMs;
    while (true) {
        const bool ended = ::WaitForSingleObject(info.hProcess, 50) == WAIT_OBJECT_0;
        const std::string log = readShared(log_);
        if ((url = addressIn(log))) break;
        if (ended) {
            DWORD code = 0;
            ::GetExitCodeProcess(info.hProcess, &code);
            failure_ = L"scanlink ui ended (exit code " + std::to_wstring(code) + L") before it could be opened:\n\n" +
                       lastWords(log);
            break;
        }
        if (::GetTickCount64() > deadline) {
            ::TerminateProcess(info.hProcess, 1);
            failure_ = L"scanlink ui gave no address within " + std::to_wstring(kStartDeadlineMs / 1000) +
                       L" seconds and was ended:\n\n" + lastWords(log);
            break;
        }
    }
    ::CloseHandle(info.hProcess);
    return url;
}

int Launcher::run() {
    const std::wstring local = environment(L"LOCALAPPDATA");
    if (folder_.empty() || local.empty()) {
        tell(L"Scanlink cannot find its own folder or %LOCALAPPDATA%.");
        return 1;
    }
    // The folder of scanlink's history, too.
    const std::wstring data = local + L"\\scanlink";
    ::CreateDirectoryW(data.c_str(), nullptr);
    log_ = data + L"\\ui.log";

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Twice at most: a server that ended while this launcher waited leaves
    // the way free for a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE mutex = ::CreateMutexW(&inherit, TRUE, kMutexName);
        if (mutex == nullptr) {
            tell(L"Scanlink cannot make its mutex (error " + std::to_wstring(::GetLastError()) + L").");
            return 1;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            const std::optional<std::string> url = startServer(mutex);
            ::ReleaseMutex(mutex);
            ::CloseHandle(mutex);
            if (!url) {
                tell(failure_);
                return 1;
            }
            return openInBrowser(*url) ? 0 : 1;
        }
        // A server runs or is starting: its address once its launcher is done.
        const DWORD waited = ::WaitForSingleObject(mutex, kStartDeadlineMs + 10000);
        const bool owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
        const std::optional<std::string> url = owned ? addressIn(readShared(log_)) : std::nullopt;
        if (owned) ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
        if (url) return openInBrowser(*url) ? 0 : 1;
        if (!owned) {
            tell(L"Another start of Scanlink did not finish; try again.");
            return 1;
        }
    }
    tell(L"Scanlink could not start; its last output is in " + log_ + L".");
    return 1;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return Launcher().run(); }
