// SHA-256 of bytes and of PC files, as lowercase hex: for the pins a job
// file carries and for the history's records. One POSIX file (OpenSSL's
// libcrypto) and one Win32 file (BCrypt) implement it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace scanlink {

// The SHA-256 of `size` bytes at `data`, 64 lowercase hex digits.
std::string sha256Hex(const void* data, size_t size);

// The SHA-256 of a file's contents, read in chunks (never whole into
// memory). Empty with the reason in `error` when the file cannot be opened
// or a read fails.
std::string sha256File(const std::filesystem::path& path, std::string& error);

// Whether `text` has the form of a SHA-256 in lowercase hex.
inline bool isSha256Hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A digest's bytes as lowercase hex.
inline std::string digestHex(const unsigned char* digest, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 0x0f]);
    }
    return hex;
}

} // namespace scanlink
