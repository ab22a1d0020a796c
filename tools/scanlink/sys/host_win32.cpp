/*
 * Answers the host's questions with Win32 calls. Ports are gathered from the registry and from DOS
 * device names, then merged without repeats; a single port is checked by its device name and,
 * failing that, by opening it. Wide strings from the system become UTF-8 or ASCII before they are
 * returned as std::string. Most lookups report failure by an empty, zero or false result; loading
 * a library and making a folder also give a reason in `error`.
 */
#include "sys/host.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "scan_ports.hpp"
#include "text.hpp"

namespace scanlink {

namespace {

// Owns one module reference and releases it when destroyed, so addresses from symbol() may be used
// only while this object lives.
class Win32Library final : public Library {
public:
    explicit Win32Library(HMODULE module) : module_(module) {}
    ~Win32Library() override { ::FreeLibrary(module_); }
    void* symbol(const char* name) const override {
        return reinterpret_cast<void*>(::GetProcAddress(module_, name));
    }

private:
    HMODULE module_;
};

// "COM12" sorts after "COM2".
bool portLess(const std::string& a, const std::string& b) {
    // The shorter name goes first: "COM2" has four characters and "COM12" five, so no number needs
    // parsing. Names of equal length compare as text.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

std::string narrow(const wchar_t* text) {
    std::string out;
    // Anything outside ASCII becomes '?'.
    for (; *text != 0; ++text) out += static_cast<char>(*text < 0x80 ? *text : '?');
    return out;
}

}  // namespace

std::unique_ptr<Library> loadLibrary(const std::filesystem::path& path, std::string& error) {
    HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) {
        error = "cannot load " + path.string() + " (error " + std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    return std::make_unique<Win32Library>(module);
}

std::filesystem::path programDir() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // A path that does not fit is cut and the buffer size returned, so `n` equal to the size
    // counts as failure too.
    if (n == 0 || n >= std::size(buffer)) return std::filesystem::current_path();
    return std::filesystem::path(buffer).parent_path();
}

std::string libraryFileName(const std::string& base) { return base + ".dll"; }

std::vector<std::string> listPorts() {
    std::vector<std::string> ports;
    // The serial ports that the drivers announce.
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        // The index grows until the call fails, which is how the end of the values shows; any
        // other error ends the list as well.
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            wchar_t value[256];
            DWORD nameLen = static_cast<DWORD>(std::size(name));
            // One character is held back because registry strings need not end in a zero. "COM3"
            // stored without one is 8 bytes, so the zero goes to index 4; the largest value, 510
            // bytes, puts it at index 255, the last one.
            DWORD valueBytes = sizeof value - sizeof(wchar_t);
            DWORD type = 0;
            if (::RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                &valueBytes) != ERROR_SUCCESS)
                break;
            if (type != REG_SZ) continue;
            value[valueBytes / sizeof(wchar_t)] = 0;
            ports.push_back(narrow(value));
        }
        ::RegCloseKey(key);
    }
    // Ports that only have a DOS device name (wine maps COMn this way).
    for (int n = 1; n <= 256; ++n) {
        const std::wstring name = L"COM" + std::to_wstring(n);
        wchar_t target[512];
        // Only success matters here: it means the name is mapped, and the target text is not used.
        if (::QueryDosDeviceW(name.c_str(), target, static_cast<DWORD>(std::size(target))) != 0) {
            const std::string port = "COM" + std::to_string(n);
            // A port that the registry gave already is not listed twice.
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
    }
    std::sort(ports.begin(), ports.end(), portLess);
    return ports;
}

std::string portDevicePath(const std::string& name) {
    if (name.empty()) return {};
    const std::string_view bare = scan::ports::withoutDevicePrefix(std::string_view(name));
    // A shorter `bare` shows that the name had a device prefix, so it is returned unchanged;
    // "COM1" gets the prefix put in front.
    return bare.size() < name.size() ? name : std::string(scan::ports::kDevicePrefix) + name;
}

bool portExists(const std::string& name) {
    const std::string_view bare = scan::ports::withoutDevicePrefix(std::string_view(name));
    if (bare.empty()) return false;
    const std::wstring wide(bare.begin(), bare.end());
    wchar_t target[512];
    if (::QueryDosDeviceW(wide.c_str(), target, static_cast<DWORD>(std::size(target))) != 0) return true;
    // A port without a DOS device entry (wine maps COMn straight to a Unix
    // device) still opens; one that another program holds answers "access
    // denied". Opening with no access rights changes nothing on the line.
    const std::wstring path = std::wstring(scan::ports::kDevicePrefix.begin(), scan::ports::kDevicePrefix.end()) + wide;
    HANDLE h = ::CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;
    }
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

std::vector<std::string> globPaths(const std::string&) { return {}; }

std::filesystem::path pcPath(const std::string& name) {
    const std::u16string units = scan::bytesToUtf16(name);
    // wchar_t is 16 bits on Windows, so the UTF-16 units are copied one for one, surrogates
    // included.
    return std::filesystem::path(std::wstring(units.begin(), units.end()));
}

bool othersMayRead(const std::filesystem::path&) { return false; }

std::filesystem::path makeOwnFolder(const std::string& prefix, std::string& error) {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        // Two 32-bit random values give 16 hex digits; with the final zero, a prefix of up to 47
        // characters fits whole.
        std::snprintf(name, sizeof name, "%s%08x%08x", prefix.c_str(), random(), random());
        const std::filesystem::path dir = temp / name;
        std::error_code ec;
        // CreateDirectory: fails for a name that exists, whatever it is.
        if (std::filesystem::create_directory(dir, ec)) return dir;
        // An existing folder makes create_directory return false without an error, and another
        // kind of file gives file_exists; both lead to a new name. Other errors, such as a missing
        // temporary folder, would repeat, so they end the loop.
        if (ec && ec != std::errc::file_exists) {
            error = "cannot make a folder in " + temp.string() + ": " + ec.message();
            return {};
        }
    }
    error = "cannot make a folder of a new name in " + temp.string();
    return {};
}

long currentProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

bool processGone(long pid) {
    if (pid <= 0) return false;
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // Any other error, such as access denied, leaves open whether the process runs, so the answer
    // is false.
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so the exit code
    // decides.
    const bool ended = ::GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
    ::CloseHandle(process);
    return ended;
}

bool stderrIsTerminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle; with output sent to a file or pipe it
    // fails.
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// Standard output is taken for no terminal, and its width for unknown:
// plain lines, never redrawn ones.
bool stdoutIsTerminal() { return false; }

size_t terminalColumns(int) { return 0; }

std::filesystem::path userDataDir() {
    // The variable is read in wide form, so a user name outside ASCII in the path survives.
    if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local != nullptr && local[0] != 0) return local;
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile != nullptr && profile[0] != 0)
        return std::filesystem::path(profile) / L"AppData" / L"Local";
    return {};
}

std::string stationName() {
    wchar_t name[256] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) {
        // The failed call may have changed `size`, so it is set to the full buffer again. On
        // success both calls count the characters without the final zero.
        size = static_cast<DWORD>(std::size(name));
        if (!::GetComputerNameW(name, &size)) return {};
    }
    return scan::toUtf8(std::u16string(name, name + size));
}

std::string loginName() {
    wchar_t name[257] = {};
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!::GetUserNameW(name, &size) || size == 0) return {};
    // Unlike the computer name calls, GetUserNameW counts the final zero, hence the minus one.
    return scan::toUtf8(std::u16string(name, name + size - 1));
}

int utcOffsetMinutes(std::time_t when) {
    std::tm local{};
    if (::localtime_s(&local, &when) != 0) return 0;
    // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset: local
    // 14:00 at 12:00 UTC gives 7200 seconds, or 120 minutes.
    return static_cast<int>((::_mkgmtime(&local) - when) / 60);
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    if (::localtime_s(&local, &when) != 0) return {};
    return local;
}

}  // namespace scanlink
