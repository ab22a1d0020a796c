/*
 * Measures UTF-8 text in characters and formats byte counts and hexadecimal forms. The functions
 * keep no state between calls, and both width functions find characters by their first byte.
 */
#include "base/text.hpp"

#include <cstdio>

namespace scanlink {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

size_t textWidth(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += startsCharacter(c) ? 1 : 0;
    return n;
}

size_t bytesOfWidth(std::string_view s, size_t columns) {
    size_t at = 0;
    // Stops at the first byte of character number `columns` + 1, so no character is split: "aéb"
    // with 2 columns gives 3 bytes.
    for (size_t n = 0; at < s.size(); ++at) {
        if (startsCharacter(s[at]) && n++ == columns) break;
    }
    return at;
}

std::string humanBytes(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024.0)
        std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

std::string hexBytes(std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string hexNumber(uint32_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s = "0x";
    // Higher digits are dropped: 0x12345 with 4 digits gives "0x2345". `digits` must not exceed 8.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) s += kDigits[(value >> shift) & 15];
    return s;
}

}  // namespace scanlink
