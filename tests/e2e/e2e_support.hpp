// Shared pieces of the end-to-end tests: temporary folders, files, the
// emulator on a pseudo-terminal and the libraries loaded as a host loads them.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "scan-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic bytes of a given length.
inline std::vector<uint8_t> pattern(size_t size, uint32_t salt) {
    std::vector<uint8_t> out(size);
    uint32_t x = salt * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// A program file: a head with a match code, then a body.
inline std::vector<uint8_t> programFile(size_t size, uint16_t match0, uint32_t salt) {
    std::vector<uint8_t> f = pattern(size, salt);
    const uint8_t head[12] = {0x55, 0xAA, 'V', 'e', 'l', 'm', 'o', 'r', 'Q', '5', '8', '0'};
    std::copy(std::begin(head), std::end(head), f.begin());
    f[40] = 0x80;
    f[48] = static_cast<uint8_t>(match0);
    f[49] = static_cast<uint8_t>(match0 >> 8);
    for (int i = 50; i < 56; ++i) f[static_cast<size_t>(i)] = 0;
    return f;
}

}  // namespace e2e
