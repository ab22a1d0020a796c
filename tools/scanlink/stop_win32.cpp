// Stops on Windows: the console's Ctrl-C, Ctrl-Break and closing arrive on
// a thread of their own. The second interruption (or the console closing)
// first suspends the main thread, which does the transfers, so that nothing
// more is written, then puts right what it can and ends the process.
// The transfer library holds the PC file of an upload open without sharing
// until the process ends, so its old bytes cannot be put back from here:
// the message says where they are.
#include "stop.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "text.hpp"

namespace scanlink::stop {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_count{0};
HANDLE g_mainThread = nullptr;
std::mutex g_lock;  // the armed state below

struct Upload {
    bool armed = false;
    fs::path target;
    fs::path backup;
    bool existed = false;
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

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void stopNow() {
    if (g_mainThread != nullptr) ::SuspendThread(g_mainThread);
    say("scanlink: stopped at once\n");
    // The main thread holds the lock only for a moment; if it was suspended
    // holding it, what it guards is left as it is.
    std::unique_lock guard(g_lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        ::TerminateProcess(::GetCurrentProcess(), 130);
        for (;;) ::Sleep(1000);
    }
    std::error_code ec;
    if (g_upload.armed) {
        if (!g_upload.existed)
            say("scanlink: " + g_upload.shownName + " may be left cut short: it did not exist before the read\n");
        else if (fs::exists(g_upload.backup, ec))
            say("scanlink: " + g_upload.shownName + " may be left cut short: its old bytes are in " +
                g_upload.backup.string() + "\n");
    }
    if (g_download.armed)
        say(g_download.deleted ? "scanlink: the scanner is left without " + g_download.deviceFile + "\n"
                               : "scanlink: " + g_download.deviceFile + " on the scanner was not changed\n");
    for (const Temporary& t : g_temporary) {
        if (!t.used) continue;
        if (t.folder) fs::remove_all(t.path, ec);
        else fs::remove(t.path, ec);
    }
    std::fflush(stdout);
    ::TerminateProcess(::GetCurrentProcess(), 130);
    for (;;) ::Sleep(1000);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (g_count.fetch_add(1) + 1 >= 2) stopNow();
            say("scanlink: interrupted: the step in progress finishes, nothing more starts "
                "(interrupt again to stop at once)\n");
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process shortly after: no time to wait.
            g_count.fetch_add(2);
            stopNow();
        default:
            return FALSE;
    }
}

fs::path finalTarget(const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path : canonical;
}

}  // namespace

void catchInterrupts() {
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_mainThread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int count() { return g_count.load(); }

void armUpload(const fs::path& file, const std::string& shownName) {
    const fs::path target = finalTarget(file);
    fs::path backup = target;
    std::error_code ec;
    do backup += ".tmp";
    while (fs::exists(backup, ec));
    std::lock_guard guard(g_lock);
    g_upload = {true, target, backup, fs::exists(target, ec), shownName};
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

}  // namespace scanlink::stop
