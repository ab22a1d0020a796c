// PC files as the transfers need them. Names arrive as UTF-16 texts; the
// native layer turns them into the platform's paths (UTF-8 on POSIX, wide
// on Windows), exactly: a name without an exact path (an unpaired surrogate
// on POSIX) names no file, so every operation on it fails and nothing is
// created. A relative name is relative to the current directory.
// Implemented once per platform (pc_file_posix.cpp, pc_file_win32.cpp);
// tests may hand an object another PcFiles to simulate failing disks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrix {

class PcFiles {
public:
    // An open file: a file descriptor or a HANDLE value.
    using Handle = std::intptr_t;
    static constexpr Handle kNoFile = -1;

    enum class CopyResult { ok, targetExists, failed };

    // Opens an existing file for reading, binary, without sharing: fails
    // while another process holds it (POSIX: flock LOCK_EX | LOCK_NB;
    // Windows: share mode 0).
    virtual Handle openRead(std::u16string_view path) noexcept = 0;
    // Opens for writing, created or cut to length 0, without sharing.
    // A file that another process holds is neither opened nor cut.
    virtual Handle openWrite(std::u16string_view path) noexcept = 0;
    // Reads up to `want` bytes at the current position into `buffer`;
    // `got` < `want` only at the end of the file. False on a read error.
    virtual bool read(Handle file, uint8_t* buffer, size_t want, size_t& got) noexcept = 0;
    // Writes all `count` bytes or fails (a full disk, for instance).
    virtual bool write(Handle file, const uint8_t* data, size_t count) noexcept = 0;
    // Moves to `offset` bytes from the start.
    virtual bool seek(Handle file, uint64_t offset) noexcept = 0;
    virtual bool length(Handle file, uint64_t& bytes) noexcept = 0;
    // Forces written data to the disk.
    virtual bool flush(Handle file) noexcept = 0;
    // Closes the handle in any case; false when the close reported an error.
    virtual bool close(Handle file) noexcept = 0;
    // Copies `from` to `to`. With failIfExists a new file is made: an
    // existing `to` gives targetExists and stays untouched, and after a
    // failure no partial `to` is left behind; the copy is never read-only,
    // so it can always be removed again. Without failIfExists the bytes go
    // into the file `to` itself (created if absent, cut to the new length),
    // so every name of that file (hard links) gets them and its owner and
    // rights stay. The copy is on the disk when ok is returned.
    virtual CopyResult copy(std::u16string_view from, std::u16string_view to, bool failIfExists) noexcept = 0;
    virtual bool remove(std::u16string_view path) noexcept = 0;
    // True only when the system says that nothing exists under the name;
    // false when something does, or when that cannot be told (no access).
    virtual bool absent(std::u16string_view path) noexcept = 0;
    // The name of the file that `path` finally names, with symbolic links
    // followed, so that work on the file leaves every link as it is. The
    // file need not exist (a dangling link gives the name it points to).
    // False when the name cannot be followed (a loop, no exact path).
    virtual bool finalTarget(std::u16string_view path, std::u16string& target) noexcept = 0;

protected:
    ~PcFiles() = default;
};

// The platform's file system.
PcFiles& nativePcFiles() noexcept;

// Closes a PcFiles handle when it goes out of scope, unless taken over.
class OpenFile {
public:
    OpenFile(PcFiles& files, PcFiles::Handle handle) noexcept : files_(files), handle_(handle) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { closeNow(); }

    bool isOpen() const noexcept { return handle_ != PcFiles::kNoFile; }
    PcFiles::Handle handle() const noexcept { return handle_; }
    // Closes at once; false when the close reported an error.
    bool closeNow() noexcept {
        if (handle_ == PcFiles::kNoFile) return true;
        const PcFiles::Handle h = handle_;
        handle_ = PcFiles::kNoFile;
        return files_.close(h);
    }

private:
    PcFiles& files_;
    PcFiles::Handle handle_;
};

}  // namespace ferrix
