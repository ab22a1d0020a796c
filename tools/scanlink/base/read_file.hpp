// Reading a whole PC file with its errors told apart from its end: a file
// that cannot be opened or read (a failing disk) is an error of its own,
// never a shorter file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace scanlink {

// Reads the whole file into `bytes`; returns why it could not be read
// (empty when it was read to its end).
inline std::string readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return errno != 0 ? std::strerror(errno) : "it cannot be opened";
    try {
        // A failed read ends the stream buffer's underflow with an exception.
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::system_error& e) {
        bytes.clear();
        return e.code().message();
    } catch (const std::exception& e) {
        bytes.clear();
        return e.what();
    }
    if (in.bad()) {
        bytes.clear();
        return "a read failed";
    }
    return {};
}

}  // namespace scanlink
