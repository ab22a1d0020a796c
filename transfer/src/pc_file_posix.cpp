// PC files on POSIX: UTF-8 paths, flock for the unshared opens.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pc_file.hpp"
#include "text.hpp"

namespace ferrix {

namespace {

int fd(PcFiles::Handle h) noexcept { return static_cast<int>(h); }

bool writeAll(int file, const uint8_t* data, size_t count) noexcept {
    while (count > 0) {
        const ssize_t n = ::write(file, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool readSome(int file, uint8_t* buffer, size_t want, size_t& got) noexcept {
    got = 0;
    while (got < want) {
        const ssize_t n = ::read(file, buffer + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Takes the process-exclusive lock that stands for "no sharing"; closes the
// descriptor when another process holds the file, or when it names no
// regular file (a directory, a device, a pipe).
int lockedOrClosed(int file) noexcept {
    if (file < 0) return -1;
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(file, LOCK_EX | LOCK_NB) != 0) {
        ::close(file);
        return -1;
    }
    return file;
}

// Copies the contents of one open descriptor into another and puts them on
// the disk.
bool copyContents(int from, int to) noexcept {
    uint8_t buffer[64 * 1024];
    for (;;) {
        size_t got = 0;
        if (!readSome(from, buffer, sizeof buffer, got)) return false;
        if (got == 0) break;
        if (!writeAll(to, buffer, got)) return false;
    }
    return ::fsync(to) == 0;
}

class PosixPcFiles final : public PcFiles {
public:
    Handle openRead(std::u16string_view path) noexcept override {
        try {
            // Not blocking on a pipe: it is refused below (on regular files
            // the flag has no effect).
            return lockedOrClosed(::open(scan::toUtf8(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        } catch (...) {
            return kNoFile;
        }
    }

    Handle openWrite(std::u16string_view path) noexcept override {
        try {
            // Lock first, cut afterwards: a file that another process holds
            // keeps its contents.
            const int file = lockedOrClosed(::open(scan::toUtf8(path).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
            if (file < 0) return kNoFile;
            if (::ftruncate(file, 0) != 0) {
                ::close(file);
                return kNoFile;
            }
            return file;
        } catch (...) {
            return kNoFile;
        }
    }

    bool read(Handle file, uint8_t* buffer, size_t want, size_t& got) noexcept override {
        return readSome(fd(file), buffer, want, got);
    }

    bool write(Handle file, const uint8_t* data, size_t count) noexcept override {
        return writeAll(fd(file), data, count);
    }

    bool seek(Handle file, uint64_t offset) noexcept override {
        return ::lseek(fd(file), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    }

    bool length(Handle file, uint64_t& bytes) noexcept override {
        struct stat st {};
        if (::fstat(fd(file), &st) != 0) return false;
        bytes = static_cast<uint64_t>(st.st_size);
        return true;
    }

    bool flush(Handle file) noexcept override { return ::fsync(fd(file)) == 0; }

    bool close(Handle file) noexcept override { return ::close(fd(file)) == 0; }

    // The copy is written to its final name only when that name must not
    // exist (O_EXCL); a replacing copy goes to a fresh sibling first and is
    // renamed over the target, so the target is never half-written.
    CopyResult copy(std::u16string_view from, std::u16string_view to, bool failIfExists) noexcept override {
        try {
            const std::string source = scan::toUtf8(from);
            const std::string target = scan::toUtf8(to);
            const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (in < 0) return CopyResult::failed;
            struct stat st {};
            if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(in);
                return CopyResult::failed;
            }
            const mode_t mode = st.st_mode & 0777;

            std::string written = target;
            int out = -1;
            if (failIfExists) {
                out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
                if (out < 0) {
                    const bool exists = errno == EEXIST;
                    ::close(in);
                    return exists ? CopyResult::targetExists : CopyResult::failed;
                }
            } else {
                for (int n = 0; n < 100 && out < 0; ++n) {
                    written = target + ".copy" + std::to_string(n);
                    out = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
                    if (out < 0 && errno != EEXIST) break;
                }
                if (out < 0) {
                    ::close(in);
                    return CopyResult::failed;
                }
            }
            bool ok = copyContents(in, out);
            ::close(in);
            ok = ::close(out) == 0 && ok;
            if (ok && !failIfExists) ok = ::rename(written.c_str(), target.c_str()) == 0;
            if (!ok) ::unlink(written.c_str());
            return ok ? CopyResult::ok : CopyResult::failed;
        } catch (...) {
            return CopyResult::failed;
        }
    }

    bool remove(std::u16string_view path) noexcept override {
        try {
            return ::unlink(scan::toUtf8(path).c_str()) == 0;
        } catch (...) {
            return false;
        }
    }
};

}  // namespace

PcFiles& nativePcFiles() noexcept {
    static PosixPcFiles files;
    return files;
}

}  // namespace ferrix
