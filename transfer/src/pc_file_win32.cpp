// PC files on Windows: wide paths, share mode 0 for the unshared opens.
#include <windows.h>

#include <string>

#include "pc_file.hpp"

namespace ferrix {

namespace {

HANDLE handleOf(PcFiles::Handle h) noexcept { return reinterpret_cast<HANDLE>(h); }

PcFiles::Handle fromHandle(HANDLE h) noexcept {
    return h == INVALID_HANDLE_VALUE ? PcFiles::kNoFile : reinterpret_cast<PcFiles::Handle>(h);
}

// char16_t and wchar_t are both UTF-16 units on Windows.
std::wstring widePath(std::u16string_view path) { return std::wstring(path.begin(), path.end()); }

class Win32PcFiles final : public PcFiles {
public:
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
            return fromHandle(::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        } catch (...) {
            return kNoFile;
        }
    }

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
            if (!::WriteFile(handleOf(file), data, static_cast<DWORD>(count), &n, nullptr) || n == 0) return false;
            data += n;
            count -= n;
        }
        return true;
    }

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

    bool flush(Handle file) noexcept override { return ::FlushFileBuffers(handleOf(file)) != 0; }

    bool close(Handle file) noexcept override { return ::CloseHandle(handleOf(file)) != 0; }

    CopyResult copy(std::u16string_view from, std::u16string_view to, bool failIfExists) noexcept override {
        try {
            if (::CopyFileW(widePath(from).c_str(), widePath(to).c_str(), failIfExists ? TRUE : FALSE)) {
                return CopyResult::ok;
            }
            const DWORD error = ::GetLastError();
            return failIfExists && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                       ? CopyResult::targetExists
                       : CopyResult::failed;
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
};

}  // namespace

PcFiles& nativePcFiles() noexcept {
    static Win32PcFiles files;
    return files;
}

}  // namespace ferrix
