// Stops on Windows: the console's Ctrl-C, Ctrl-Break and closing arrive on
// a thread of their own (interrupts_win32.cpp). The second interruption (or
// the console closing) first suspends the main thread, which does the
// transfers, so that nothing more is sent or written, then puts right what
// is listed here. The transfer library holds the PC file of an
// upload (and its backup) open without sharing until the process ends, so
// what is to be put right is handed to this program started again in its
// finishing mode, which waits for this process to end, then puts the PC
// file back and removes the temporary files.

#include "stop/stop.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/child_flags.hpp"
#include "sys/process_win32.hpp"

namespace scanlink::stop {

namespace fs = std::filesystem;

namespace {

std::mutex g_lock;  // the armed state below

// Size and last write time: whether a file was changed since.
struct Stamp {
    bool exists = false;
    uint64_t size = 0;
    uint64_t written = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
    return {true, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
            (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime};
}

struct Upload {
    bool armed = false;
    fs::path target;
    fs::path backup;
    Stamp before;
    std::string shownName;
} g_upload;

struct Download {
    bool armed = false;
    std::atomic<bool> deleted{false};
    std::string deviceFile;
} g_download;

struct Temporary {
    bool used = false;
    bool folder = false;
    fs::path path;
};
std::vector<Temporary> g_temporary;

// Starts the finishing mode with `jobs`; it inherits a handle of this
// process to wait on.
bool startFinisher(const std::vector<std::wstring>& jobs) {
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self, SYNCHRONIZE,
                           TRUE, 0))
        return false;
    try {
        const std::wstring program = ownPath();
        std::wstring commandLine = quotedArgument(program) + L" " + child::wide(child::kFinishStop) + L" " +
                                   std::to_wstring(reinterpret_cast<uintptr_t>(self));
        for (const std::wstring& job : jobs) commandLine += L" " + quotedArgument(job);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                              nullptr, nullptr, &startup, &info))
            return false;
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A stop at once, with the main thread suspended: the finishing mode is
// handed what to put right.
void putRight() {
    // The main thread holds the lock only for a moment; if it was suspended
    // holding it, what it guards is left as it is.
    std::unique_lock guard(g_lock, std::try_to_lock);
    if (!guard.owns_lock()) return;
    std::vector<std::wstring> jobs;
    std::error_code ec;
    if (g_upload.armed) {
        const Upload& u = g_upload;
        if (!u.before.exists) {
            jobs.insert(jobs.end(), {L"remove", u.target.wstring()});
            sayAtOnce("scanlink: " + u.shownName + " did not exist before the read and is removed again\n");
        } else if (stampOf(u.target) == u.before) {
            // Still the old file: the read had not begun to write it.
            jobs.insert(jobs.end(), {L"remove", u.backup.wstring()});
            sayAtOnce("scanlink: " + u.shownName + " was not changed\n");
        } else if (fs::exists(u.backup, ec)) {
            jobs.insert(jobs.end(), {L"restore", u.target.wstring(), u.backup.wstring()});
            sayAtOnce("scanlink: " + u.shownName + " gets its old bytes back from " + u.backup.string() + "\n");
        } else {
            sayAtOnce("scanlink: " + u.shownName + " was left as the read ended it\n");
        }
    }
    if (g_download.armed)
        sayAtOnce(g_download.deleted ? "scanlink: the scanner is left without " + g_download.deviceFile + "\n"
                               : "scanlink: " + g_download.deviceFile + " on the scanner was not changed\n");
    for (const Temporary& t : g_temporary)
        if (t.used) jobs.insert(jobs.end(), {t.folder ? L"remove-tree" : L"remove", t.path.wstring()});
    if (!jobs.empty() && !startFinisher(jobs)) sayAtOnce("scanlink: cannot start the clean-up after the stop\n");
}

fs::path finalTarget(const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical;
}

// The backup's bytes into the PC file itself, so that every name of it
// sees them again; on the disk before the backup goes.
bool copyInto(const std::wstring& from, const std::wstring& to) {
    const HANDLE in = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    const HANDLE out =
        ::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        ::CloseHandle(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        DWORD got = 0, put = 0;
        if (!::ReadFile(in, buffer, sizeof buffer, &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        if (!::WriteFile(out, buffer, got, &put, nullptr) || put != got) {
            ok = false;
            break;
        }
    }
    ok = ok && ::SetEndOfFile(out) && ::FlushFileBuffers(out);
    ::CloseHandle(out);
    ::CloseHandle(in);
    return ok;
}

std::string narrow(const std::wstring& text) { return fs::path(text).string(); }

}  // namespace

void catchInterrupts() { catchCommandInterrupts(putRight); }

void armUpload(const fs::path& file, const std::string& shownName) {
    const fs::path target = finalTarget(file);
    fs::path backup = target;
    std::error_code ec;
    do backup += ".tmp";
    while (fs::exists(backup, ec));
    const Stamp before = stampOf(target);
    std::lock_guard guard(g_lock);
    g_upload = {true, target, backup, before, shownName};
}

void armDownload(const std::string& deviceFile) {
    std::lock_guard guard(g_lock);
    g_download.armed = true;
    g_download.deleted = false;
    g_download.deviceFile = deviceFile;
}

void deviceFileDeleted() { g_download.deleted = true; }

bool deviceFileGone() {
    std::lock_guard guard(g_lock);
    return g_download.armed && g_download.deleted;
}

void disarm() {
    std::lock_guard guard(g_lock);
    g_upload.armed = false;
    g_download.armed = false;
    g_download.deleted = false;
}

int keepTemporary(const fs::path& path, bool folder) {
    std::lock_guard guard(g_lock);
    for (size_t i = 0; i < g_temporary.size(); ++i)
        if (!g_temporary[i].used) {
            g_temporary[i] = {true, folder, path};
            return static_cast<int>(i);
        }
    g_temporary.push_back({true, folder, path});
    return static_cast<int>(g_temporary.size() - 1);
}

void forgetTemporary(int slot) {
    std::lock_guard guard(g_lock);
    if (slot >= 0 && static_cast<size_t>(slot) < g_temporary.size()) g_temporary[static_cast<size_t>(slot)].used = false;
}

int finishStop(const std::vector<std::wstring>& args) {
    if (args.empty()) return 2;
    // The stopped process: its files are free once it has ended.
    const HANDLE stopped = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(args[0].c_str(), nullptr, 10)));
    ::WaitForSingleObject(stopped, 30000);
    ::CloseHandle(stopped);
    int failures = 0;
    // A handle may linger a moment after the end: each removal is tried for
    // up to two seconds.
    auto removeFile = [](const std::wstring& path) {
        for (int i = 0; i < 20; ++i) {
            if (::DeleteFileW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
            ::Sleep(100);
        }
        return false;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& job = args[i];
        if (job == L"restore" && i + 2 < args.size()) {
            const std::wstring& target = args[++i];
            const std::wstring& backup = args[++i];
            bool ok = false;
            for (int t = 0; t < 20 && !(ok = copyInto(backup, target)); ++t) ::Sleep(100);
            if (ok && removeFile(backup)) continue;
            sayAtOnce("scanlink: " + narrow(target) + " could not be put back: its old bytes are in " + narrow(backup) +
                "\n");
            ++failures;
        } else if (job == L"remove" && i + 1 < args.size()) {
            if (!removeFile(args[++i])) {
                sayAtOnce("scanlink: cannot remove " + narrow(args[i]) + "\n");
                ++failures;
            }
        } else if (job == L"remove-tree" && i + 1 < args.size()) {
            std::error_code ec;
            const fs::path folder(args[++i]);
            for (int t = 0; t < 20 && (fs::remove_all(folder, ec), fs::exists(folder, ec)); ++t) ::Sleep(100);
            if (fs::exists(folder, ec)) {
                sayAtOnce("scanlink: cannot remove " + folder.string() + "\n");
                ++failures;
            }
        } else {
            return 2;
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace scanlink::stop
