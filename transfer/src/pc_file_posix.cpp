// PC files on POSIX: UTF-8 paths, flock for the unshared opens.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "pc_file.hpp"
#include "text.hpp"

namespace ferrix {

namespace {

int fd(PcFiles::Handle h) noexcept { return static_cast<int>(h); }

// The exact UTF-8 path of a name; a name without one gives a path that
// cannot exist (an embedded 0 would cut it), so every call on it fails.
std::string nativePath(std::u16string_view path) {
    std::optional<std::string> p = scan::exactUtf8(path);
    if (!p || p->find('\0') != std::string::npos) throw std::invalid_argument("no exact path");
    return std::move(*p);
}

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
            return lockedOrClosed(::open(nativePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        } catch (...) {
            return kNoFile;
        }
    }

    Handle openWrite(std::u16string_view path) noexcept override {
        try {
            // Lock first, cut afterwards: a file that another process holds
            // keeps its contents.
            const int file = lockedOrClosed(::open(nativePath(path).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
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

    // A new copy (failIfExists) is made under its final name only when that
    // name is free (O_EXCL), owner-writable so that it can be removed again;
    // a copy into an existing file writes that file itself, in place.
    CopyResult copy(std::u16string_view from, std::u16string_view to, bool failIfExists) noexcept override {
        try {
            const std::string source = nativePath(from);
            const std::string target = nativePath(to);
            const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (in < 0) return CopyResult::failed;
            struct stat st {};
            if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(in);
                return CopyResult::failed;
            }
            const int flags = failIfExists ? O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC : O_WRONLY | O_CREAT | O_CLOEXEC;
            const int out = ::open(target.c_str(), flags, (st.st_mode & 0777) | S_IWUSR);
            if (out < 0) {
                const bool exists = failIfExists && errno == EEXIST;
                ::close(in);
                return exists ? CopyResult::targetExists : CopyResult::failed;
            }
            bool ok = (failIfExists || ::ftruncate(out, 0) == 0) && copyContents(in, out);
            ::close(in);
            ok = ::close(out) == 0 && ok;
            if (!ok && failIfExists) ::unlink(target.c_str());
            return ok ? CopyResult::ok : CopyResult::failed;
        } catch (...) {
            return CopyResult::failed;
        }
    }

    bool absent(std::u16string_view path) noexcept override {
        try {
            struct stat st {};
            return ::stat(nativePath(path).c_str(), &st) != 0 && errno == ENOENT;
        } catch (...) {
            return false;
        }
    }

    bool finalTarget(std::u16string_view path, std::u16string& target) noexcept override {
        try {
            std::string p = nativePath(path);
            for (int hops = 0; hops < 40; ++hops) {
                struct stat st {};
                if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                    std::optional<std::u16string> name = scan::exactUtf16(p);
                    if (!name) return false;
                    target = std::move(*name);
                    return true;
                }
                std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
                const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
                if (n <= 0 || static_cast<size_t>(n) >= link.size()) return false;
                link.resize(static_cast<size_t>(n));
                // A relative link is relative to the folder that holds it.
                const size_t slash = p.rfind('/');
                p = link.front() == '/' || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
            }
            return false;  // a loop of links
        } catch (...) {
            return false;
        }
    }

    bool remove(std::u16string_view path) noexcept override {
        try {
            return ::unlink(nativePath(path).c_str()) == 0;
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
