// A child started with CreateProcessW, inheriting its three standard
// handles and nothing else (a handle list): a child that another thread
// starts meanwhile holds none of this child's pipe ends, so that each
// child's output ends when that child does.

#include "sys/child_process.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "sys/process_win32.hpp"

namespace scanlink {

namespace {

using Clock = std::chrono::steady_clock;

// Clearing the variable makes a second call harmless: closeAll may run after some handles were
// already closed, and write takes a null in_ as a closed input.
void closeHandle(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
}

// Stops one below INFINITE, so that a very long timeout never becomes an endless wait; a negative
// one, say -5, becomes 0 and only polls.
DWORD waitMs(std::chrono::milliseconds timeout) {
    const int64_t ms = std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1);
    return static_cast<DWORD>(ms);
}

// Reads GetLastError when called, so it has to run before any cleanup: closing handles may replace
// the code. Hence the callers build the exception first, then call closeAll.
std::runtime_error windowsError(const std::string& what) {
    return std::runtime_error(what + " (error " + std::to_string(::GetLastError()) + ")");
}

// Reading and writing have separate locks, so a write blocked on a full pipe does not hold up
// readLine. process_ needs none: it stays the same until the destructor.
class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, DWORD pid, HANDLE out, HANDLE in)
        : process_(process), pid_(pid), out_(out), in_(in) {}

    // kill still needs process_, so that handle is closed last.
    ~WindowsChild() override {
        kill();
        closeHandle(out_);
        {
            std::lock_guard guard(inLock_);
            closeHandle(in_);
        }
        closeHandle(process_);
    }

    // The deadline is looked at only once the pipe is empty, so a zero timeout still gives a line
    // that is already waiting.
    Read readLine(std::string& line, std::chrono::milliseconds timeout) override {
        std::lock_guard guard(readLock_);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Lines are taken before ended_ is tested, so buffered text comes out ahead of End:
            // "a\nb" and then a closed pipe gives Line "a", Line "b", End.
            if (takeLine(pending_, ended_, line)) return Read::Line;
            if (ended_) return Read::End;
            // An anonymous pipe has no waits with a time-out: look, read
            // what is there, else nap briefly.
            DWORD waiting = 0;
            if (!::PeekNamedPipe(out_, nullptr, 0, nullptr, &waiting, nullptr)) {
                ended_ = true;  // broken pipe: every writer closed it
                continue;
            }
            if (waiting > 0) {
                char buffer[4096];
                DWORD got = 0;
                // Asks for no more than the peek reported, so ReadFile does not block past the
                // deadline. With 10000 bytes waiting, the rounds read 4096, 4096 and 1808.
                if (!::ReadFile(out_, buffer, std::min<DWORD>(waiting, sizeof buffer), &got, nullptr) || got == 0)
                    ended_ = true;
                else
                    pending_.append(buffer, got);
                continue;
            }
            const auto now = Clock::now();
            if (now >= deadline) return Read::Timeout;
            // Rounded up, so that a remainder of 0.3 ms sleeps 1 ms instead of spinning on
            // Sleep(0).
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            ::Sleep(static_cast<DWORD>(std::min<int64_t>(left, 10)));
        }
    }

    // Holds inLock_ for the whole write, so closeInput waits until a blocked write returns. After
    // false, part of the bytes may already have gone to the child.
    bool write(std::string_view bytes) override {
        std::lock_guard guard(inLock_);
        if (in_ == nullptr) return false;
        size_t done = 0;
        while (done < bytes.size()) {
            DWORD written = 0;
            // At most 1 MiB a call, which also keeps the size within a DWORD: 2.5 MiB goes out as
            // 1, 1 and 0.5 MiB at most.
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
            if (!::WriteFile(in_, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
            done += written;
        }
        return true;
    }

    void closeInput() override {
        std::lock_guard guard(inLock_);
        closeHandle(in_);
    }

    // An ended process's handle stays signalled and keeps its exit code, so repeated calls agree
    // without storing anything. Codes above INT_MAX come out negative: 0xC0000005 gives
    // -1073741819.
    std::optional<int> wait(std::chrono::milliseconds timeout) override {
        if (::WaitForSingleObject(process_, waitMs(timeout)) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_, &code)) return -1;
        return static_cast<int>(code);
    }

    // The open handle keeps naming this child even after it ended, so no lock against a reused id
    // is needed. A child that had already ended keeps its own exit code.
    void kill() override {
        if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
        ::TerminateProcess(process_, kKilledCode);
        ::WaitForSingleObject(process_, kKillWaitMs);
    }

    long pid() const override { return static_cast<long>(pid_); }

private:
    // The exit code of a child ended by kill (as POSIX gives 128 + SIGKILL).
    static constexpr UINT kKilledCode = 137;
    // How long kill waits for the ended child to go.
    static constexpr DWORD kKillWaitMs = 10000;

    HANDLE process_;
    const DWORD pid_;
    std::mutex readLock_;
    HANDLE out_;
    std::string pending_;
    bool ended_ = false;
    std::mutex inLock_;
    HANDLE in_;
};

}  // namespace

std::filesystem::path ownProgramPath() { return std::filesystem::path(ownPath()); }

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
    const std::wstring path = program.wstring();
    // The program's path is the first word, as argv[0] is in the POSIX version; the arguments
    // follow, each quoted separately because Windows passes a single string.
    std::wstring commandLine = quotedArgument(path);
    for (const std::string& arg : args) {
        commandLine += L" ";
        commandLine += quotedArgument(wideArgument(arg));
    }

    // Every handle made here is not inheritable; the child's ends become
    // inheritable, and the handle list passes on those alone.
    SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr, error = nullptr;
    auto closeAll = [&] {
        for (HANDLE* h : {&outRead, &outWrite, &inRead, &inWrite, &error}) closeHandle(*h);
    };
    if (!::CreatePipe(&outRead, &outWrite, &plain, 0)) throw windowsError("cannot make a pipe");
    if (!::CreatePipe(&inRead, &inWrite, &plain, 0)) {
        const std::runtime_error e = windowsError("cannot make a pipe");
        closeAll();
        throw e;
    }
    if (!::SetHandleInformation(outWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ||
        !::SetHandleInformation(inRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        const std::runtime_error e = windowsError("cannot pass a pipe on");
        closeAll();
        throw e;
    }
    // Standard error: this process's own, through an inheritable copy.
    const HANDLE ownError = ::GetStdHandle(STD_ERROR_HANDLE);
    if (ownError != nullptr && ownError != INVALID_HANDLE_VALUE &&
        !::DuplicateHandle(::GetCurrentProcess(), ownError, ::GetCurrentProcess(), &error, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        error = nullptr;

    std::vector<HANDLE> inherited = {inRead, outWrite};
    // Without a standard error to copy, the list holds just the two pipe ends and hStdError stays
    // null.
    if (error != nullptr) inherited.push_back(error);
    // The first call is meant to fail: it only reports how many bytes the attribute list needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        const std::runtime_error e = windowsError("cannot start a child process");
        closeAll();
        throw e;
    }
    // The attribute list keeps a pointer to the elements of `inherited`, not a copy, so the vector
    // must stay alive and unchanged until CreateProcessW has returned.
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        const std::runtime_error e = windowsError("cannot start a child process");
        ::DeleteProcThreadAttributeList(attributes);
        closeAll();
        throw e;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inRead;
    startup.StartupInfo.hStdOutput = outWrite;
    startup.StartupInfo.hStdError = error;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // The path is also given separately, so the system does not have to work out the program from
    // the command line. CreateProcessW may write into the command line, hence the mutable data().
    const BOOL started =
        ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                         CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                         &startup.StartupInfo, &info);
    // Saved at once, since the cleanup below can overwrite it.
    const DWORD startError = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    // The child has its own copies by now. If outWrite stayed open here, the pipe would never
    // break and readLine would never reach End; with inRead open, write would not notice that the
    // child had gone.
    closeHandle(outWrite);
    closeHandle(inRead);
    closeHandle(error);
    // The three handles closed above are null by now, so closeAll closes just outRead and inWrite.
    if (!started) {
        closeAll();
        throw std::runtime_error("cannot start a child process (error " + std::to_string(startError) + ")");
    }
    ::CloseHandle(info.hThread);
    // The process handle and this side's two pipe ends pass to the WindowsChild, whose destructor
    // closes them.
    return std::unique_ptr<ChildProcess>(new WindowsChild(info.hProcess, info.dwProcessId, outRead, inWrite));
}

}  // namespace scanlink
