/*
 * Builds a demo file in memory: a 64-byte head, then filler that is the same on every call.
 */
#include "base/demo_files.hpp"

#include <algorithm>
#include <iterator>

namespace scanlink {

std::vector<uint8_t> demoProgram(size_t size) {
    std::vector<uint8_t> file(size, 0);
    const uint8_t head[64] = {0x55, 0xAA, 'V', 'e', 'l', 'm', 'o', 'r', 'Q', '5', '8', '0'};
    // All 64 bytes are copied, zeros included, so size must be at least 64.
    std::copy(std::begin(head), std::end(head), file.begin());
    std::fill(file.begin() + 12, file.begin() + 39, uint8_t{' '});
    file[40] = 0x80;
    file[44] = 1;
    file[46] = 1;
    file[48] = 0x15;
    file[50] = 0x01;
    // The fixed, nonzero start makes the xorshift sequence repeatable; zero would yield only
    // zeros.
    uint32_t x = 0x12345678;
    for (size_t i = 64; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        file[i] = static_cast<uint8_t>(x);
    }
    return file;
}


}  // namespace scanlink
