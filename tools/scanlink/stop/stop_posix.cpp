// Stops on POSIX: on the second interruption the interrupt handler
// (interrupts_posix.cpp) puts right what the armed transfer would leave
// behind, with calls that are safe in a signal handler only (open, read,
// write, unlink, rmdir): every name and message it needs is prepared in
// fixed buffers when a transfer is armed. It runs on the main thread (which
// does the transfers), so the transfer stands still while its PC file is
// put back.

#include "stop/stop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace scanlink::stop {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kMessageSize = 4096 + 256;

struct Upload {
    std::atomic<bool> armed{false};
    char target[kPathSize];
    char backup[kPathSize];
    bool existed = false;
    struct stat before {};
    char restored[kMessageSize];    // the old bytes are back
    char untouched[kMessageSize];   // the file was not changed yet
    char removed[kMessageSize];     // a new file went again
    char notRestored[kMessageSize]; // the old bytes could not be put back
    char ended[kMessageSize];       // the read had ended (no backup left)
} g_upload;

struct Download {
    std::atomic<bool> armed{false};
    std::atomic<bool> deleted{false};
    char lost[kMessageSize];
    char unchanged[kMessageSize];
} g_download;

constexpr int kTemporarySlots = 16;
struct Temporary {
    std::atomic<bool> used{false};
    bool folder = false;
    char path[kPathSize];
} g_temporary[kTemporarySlots];

bool writeAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The backup's bytes into the PC file itself (so that every name of it sees
// them again), on the disk before the backup goes.
bool copyInto(const char* from, const char* to) {
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    ::close(in);
    return ok;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void putUploadRight() {
    if (!g_upload.armed.load()) return;
    if (!g_upload.existed) {
        // A file that the read made goes again.
        if (::unlink(g_upload.target) == 0) sayAtOnce(g_upload.removed);
        return;
    }
    struct stat now {};
    const bool touched = ::stat(g_upload.target, &now) != 0 || !sameFile(now, g_upload.before);
    if (!touched) {
        // Still the old file: the read had not begun to write it. A backup
        // made so far (perhaps half of it) goes.
        ::unlink(g_upload.backup);
        sayAtOnce(g_upload.untouched);
        return;
    }
    if (::access(g_upload.backup, F_OK) != 0) {
        sayAtOnce(g_upload.ended);
        return;
    }
    if (copyInto(g_upload.backup, g_upload.target)) {
        ::unlink(g_upload.backup);
        sayAtOnce(g_upload.restored);
    } else {
        sayAtOnce(g_upload.notRestored);
    }
}

void removeFolderFiles(const char* folder) {
#ifdef __linux__
    const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(buffer + at);
            at += e->length;
            if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
            ::unlinkat(dir, e->name, 0);
        }
    }
    ::close(dir);
#else
    (void)folder;
#endif
}

// A stop at once: what the armed transfer and the temporaries leave behind.
void putRight() {
    putUploadRight();
    if (g_download.armed.load()) sayAtOnce(g_download.deleted.load() ? g_download.lost : g_download.unchanged);
    removeTemporaries();
}

void copyText(char* to, size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); }

// The name the library writes: symbolic links followed to the end.
fs::path finalTarget(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
        const fs::path to = fs::read_symlink(path, ec);
        if (ec) break;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return path;
}

}  // namespace

void catchInterrupts() { catchCommandInterrupts(putRight); }

void removeTemporaries() {
    for (Temporary& t : g_temporary) {
        if (!t.used.load()) continue;
        if (t.folder) {
            removeFolderFiles(t.path);
            ::rmdir(t.path);
        } else {
            ::unlink(t.path);
        }
    }
}

void armUpload(const fs::path& file, const std::string& shownName) {
    g_upload.armed = false;
    const fs::path target = finalTarget(file);
    fs::path backup = target;
    std::error_code ec;
    do backup += ".tmp";
    while (fs::exists(fs::symlink_status(backup, ec)));
    copyText(g_upload.target, kPathSize, target.string());
    copyText(g_upload.backup, kPathSize, backup.string());
    g_upload.existed = ::stat(g_upload.target, &g_upload.before) == 0;
    copyText(g_upload.restored, kMessageSize, "scanlink: " + shownName + " has its old bytes again\n");
    copyText(g_upload.untouched, kMessageSize, "scanlink: " + shownName + " was not changed\n");
    copyText(g_upload.removed, kMessageSize,
             "scanlink: " + shownName + " did not exist before the read and was removed again\n");
    copyText(g_upload.notRestored, kMessageSize,
             "scanlink: " + shownName + " could not be put back: its old bytes are in " + backup.string() + "\n");
    copyText(g_upload.ended, kMessageSize, "scanlink: " + shownName + " was left as the read ended it\n");
    g_upload.armed = true;
}

void armDownload(const std::string& deviceFile) {
    g_download.armed = false;
    g_download.deleted = false;
    copyText(g_download.lost, kMessageSize, "scanlink: the scanner is left without " + deviceFile + "\n");
    copyText(g_download.unchanged, kMessageSize, "scanlink: " + deviceFile + " on the scanner was not changed\n");
    g_download.armed = true;
}

void deviceFileDeleted() {
    if (g_download.armed) g_download.deleted = true;
}

bool deviceFileGone() { return g_download.armed && g_download.deleted; }

void disarm() {
    g_upload.armed = false;
    g_download.armed = false;
    g_download.deleted = false;
}

int keepTemporary(const fs::path& path, bool folder) {
    for (int i = 0; i < kTemporarySlots; ++i) {
        Temporary& t = g_temporary[i];
        if (t.used) continue;
        copyText(t.path, kPathSize, path.string());
        t.folder = folder;
        t.used = true;
        return i;
    }
    return -1;
}

void forgetTemporary(int slot) {
    if (slot >= 0 && slot < kTemporarySlots) g_temporary[slot].used = false;
}

}  // namespace scanlink::stop
