// PC files on Windows: wide paths, share mode 0 for the unshared opens.
#include <windows.h>

#include <string>

#include "pc_file.hpp"

namespace ferrix {

namespace {

// Handles cross the PcFiles interface as integers; this cast and the one in fromHandle turn them
// into Windows handles and back without changing the value.
HANDLE handleOf(PcFiles::Handle h) noexcept { return reinterpret_cast<HANDLE>(h); }

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not as null, so that value is turned into
// kNoFile, the failure value of the interface.
PcFiles::Handle fromHandle(HANDLE h) noexcept {
    return h == INVALID_HANDLE_VALUE ? PcFiles::kNoFile : reinterpret_cast<PcFiles::Handle>(h);
}

// char16_t and wchar_t are both UTF-16 units on Windows.
std::wstring widePath(std::u16string_view path) { return std::wstring(path.begin(), path.end()); }

// Holds no state: each method works from its arguments alone, so one shared object can serve all
// callers. The methods are noexcept, so those that build a wide path catch the exception of a
// failed allocation and return their failure result instead.
class Win32PcFiles final : public PcFiles {
public:
    // Share mode 0 works both ways: the open fails while the file is already open elsewhere for
    // reading or writing, and later opens of that kind fail until this handle is closed. A missing
    // file is not created.
    Handle openRead(std::u16string_view path) noexcept override {
        try {
            return fromHandle(::CreateFileW(widePath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        } catch (...) {
            return kNoFile;
        }
    }

    Handle openWrite(std::u16string_view path) noexcept override {
        try {
            // CREATE_ALWAYS creates a missing file and empties an existing one, but the sharing
            // check comes first: a file that is open elsewhere makes the call fail and keeps its
            // contents.
            return fromHandle(::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        } catch (...) {
            return kNoFile;
        }
    }

    // Loops because one ReadFile may deliver less than asked. End of file is not an error: with 60
    // bytes left and want = 100 the result is true and got = 60, so callers must look at got. On
    // false, got counts the bytes read before the error.
    bool read(Handle file, uint8_t* buffer, size_t want, size_t& got) noexcept override {
        got = 0;
        while (got < want) {
            DWORD n = 0;
            if (!::ReadFile(handleOf(file), buffer + got, static_cast<DWORD>(want - got), &n, nullptr)) return false;
            if (n == 0) break;
            got += n;
        }
        return true;
    }

    bool write(Handle file, const uint8_t* data, size_t count) noexcept override {
        while (count > 0) {
            DWORD n = 0;
            // A call that succeeds but writes nothing counts as a failure; otherwise count would
            // not shrink and the loop could run forever.
            if (!::WriteFile(handleOf(file), data, static_cast<DWORD>(count), &n, nullptr) || n == 0) return false;
            data += n;
            count -= n;
        }
        return true;
    }

    // The offset counts from the start of the file. Windows accepts a position past the end; the
    // file grows only when something is written there.
    bool seek(Handle file, uint64_t offset) noexcept override {
        LARGE_INTEGER to{};
        to.QuadPart = static_cast<LONGLONG>(offset);
        return ::SetFilePointerEx(handleOf(file), to, nullptr, FILE_BEGIN) != 0;
    }

    bool length(Handle file, uint64_t& bytes) noexcept override {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handleOf(file), &size)) return false;
        bytes = static_cast<uint64_t>(size.QuadPart);
        return true;
    }

    // FlushFileBuffers needs a handle with write access, so this fails on a handle from openRead.
    bool flush(Handle file) noexcept override { return ::FlushFileBuffers(handleOf(file)) != 0; }

    bool close(Handle file) noexcept override { return ::CloseHandle(handleOf(file)) != 0; }

    // A new copy (failIfExists) is CopyFileW's, made writable so that it can
    // be removed again (a copy of a read-only file is read-only); a copy into
    // an existing file writes that file itself, so all its names get it.
    CopyResult copy(std::u16string_view from, std::u16string_view to, bool failIfExists) noexcept override {
        try {
            const std::wstring source = widePath(from);
            const std::wstring target = widePath(to);
            if (failIfExists) {
                if (!::CopyFileW(source.c_str(), target.c_str(), TRUE)) {
                    // The error code is fetched before any other system call can replace it; it
                    // alone tells a target that exists from other failures.
                    const DWORD error = ::GetLastError();
                    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CopyResult::targetExists
                                                                                       : CopyResult::failed;
                }
                const DWORD attributes = ::GetFileAttributesW(target.c_str());
                if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
                    ::SetFileAttributesW(target.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
                return CopyResult::ok;
            }
            // Other readers of the source are admitted but no writers, so its contents cannot
            // change halfway through the copy.
            const HANDLE in = ::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (in == INVALID_HANDLE_VALUE) return CopyResult::failed;
            // OPEN_ALWAYS opens an existing target without emptying it, so the old length stays
            // until SetEndOfFile below.
            const HANDLE out = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            if (out == INVALID_HANDLE_VALUE) {
                ::CloseHandle(in);
                return CopyResult::failed;
            }
            const Handle o = reinterpret_cast<Handle>(out);
            bool ok = true;
            uint8_t buffer[64 * 1024];
            for (;;) {
                size_t got = 0;
                if (!read(reinterpret_cast<Handle>(in), buffer, sizeof buffer, got)) ok = false;
                if (!ok || got == 0) break;
                if (!write(o, buffer, got)) ok = false;
            }
            // Cuts off what is left of a longer old file: 60 new bytes over 100 old ones leave the
            // file pointer at 60, and the last 40 bytes go. After a failed read or write the cut
            // and the flush are skipped.
            ok = ok && ::SetEndOfFile(out) && ::FlushFileBuffers(out);
            ::CloseHandle(in);
            // The close stands to the left of && so that it also runs when ok is already false.
            ok = ::CloseHandle(out) && ok;
            return ok ? CopyResult::ok : CopyResult::failed;
        } catch (...) {
            return CopyResult::failed;
        }
    }

    bool remove(std::u16string_view path) noexcept override {
        try {
            return ::DeleteFileW(widePath(path).c_str()) != 0;
        } catch (...) {
            return false;
        }
    }

    bool absent(std::u16string_view path) noexcept override {
        try {
            if (::GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
            const DWORD error = ::GetLastError();
            // Only these two errors prove that nothing is there. Any other one, such as access
            // denied, gives false, because the file may exist.
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        } catch (...) {
            return false;
        }
    }

    // Only a name that is a reparse point (a symbolic link) is followed; the
    // system gives the final name of what it opens.
    bool finalTarget(std::u16string_view path, std::u16string& target) noexcept override {
        try {
            const std::wstring name = widePath(path);
            // For a symbolic link these are the attributes of the link itself, not of its target,
            // which is what makes the reparse test work.
            const DWORD attributes = ::GetFileAttributesW(name.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                target.assign(path);
                return true;
            }
            // Access 0 with full sharing asks only for metadata, so the open does not collide with
            // other users of the file. FILE_FLAG_BACKUP_SEMANTICS is needed for links that lead to
            // a directory.
            const HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                // A link whose target does not exist: nothing to protect, the
                // system creates the target through the link.
                target.assign(path);
                return true;
            }
            std::wstring final(MAX_PATH, L'\0');
            DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), 0);
            // On success n leaves out the closing 0; when the buffer is too small it is the size
            // needed, with the 0. A needed size of 300 against 260 gives a buffer of 301, and the
            // second call returns 299.
            if (n >= final.size()) {
                final.resize(n + 1);
                n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), 0);
            }
            ::CloseHandle(h);
            if (n == 0 || n >= final.size()) return false;
            target.assign(final.begin(), final.begin() + n);
            return true;
        } catch (...) {
            return false;
        }
    }
};

}  // namespace

// The object is built on the first call, which C++ makes thread-safe, and callers get a reference
// they do not own.
PcFiles& nativePcFiles() noexcept {
    static Win32PcFiles files;
    return files;
}

}  // namespace ferrix
