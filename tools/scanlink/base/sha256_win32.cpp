// SHA-256 through the Windows CNG (BCrypt) interface.

#include "base/sha256.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <system_error>
#include <vector>

namespace scanlink {
namespace {

// An algorithm provider and a hash object, released when destroyed.
class Hash {
public:
    // When a step fails, hash_ stays null, which ok() reports, and the destructor releases just
    // what was made. No buffer is passed for the hash object, so BCrypt allocates one itself.
    Hash() {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            algorithm_ = nullptr;
            return;
        }
        if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0))) hash_ = nullptr;
    }
    ~Hash() {
        // The hash object goes before the provider it was created from.
        if (hash_) ::BCryptDestroyHash(hash_);
        if (algorithm_) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
    }
    // A copy would release the same two handles a second time.
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    bool ok() const { return hash_ != nullptr; }

    bool add(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0) {
            // BCryptHashData takes a 32-bit length, so larger input goes in parts of at most 1
            // GiB: 2.5 GiB becomes 1, 1 and 0.5.
            const ULONG part = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
            if (!BCRYPT_SUCCESS(::BCryptHashData(hash_, const_cast<PUCHAR>(bytes), part, 0))) return false;
            bytes += part;
            size -= part;
        }
        return true;
    }

    std::string finish() {
        // The length must be exactly that of a SHA-256 digest, 32 bytes.
        unsigned char digest[32];
        if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash_, digest, sizeof digest, 0))) return {};
        return digestHex(digest, sizeof digest);
    }

private:
    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// Call it straight after the failing call: another Win32 call may replace the thread's last error.
std::string lastErrorText() {
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

} // namespace

std::string sha256Hex(const void* data, size_t size) {
    Hash hash;
    if (!hash.ok() || !hash.add(data, size)) return {};
    return hash.finish();
}

std::string sha256File(const std::filesystem::path& path, std::string& error) {
    error.clear();
    // While the file is open here, other programs may read and write it.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = lastErrorText();
        return {};
    }
    // Made only after the handle was checked, so CloseHandle never gets INVALID_HANDLE_VALUE.
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{file};
    Hash hash;
    if (!hash.ok()) {
        error = "SHA-256 is not available";
        return {};
    }
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            error = lastErrorText();
            return {};
        }
        // A read that succeeds with 0 bytes marks the end of the file.
        if (got == 0) break;
        if (!hash.add(chunk.data(), got)) {
            error = "SHA-256 failed";
            return {};
        }
    }
    std::string hex = hash.finish();
    if (hex.empty()) error = "SHA-256 failed";
    return hex;
}

} // namespace scanlink
