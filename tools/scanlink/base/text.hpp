// Small text helpers that every part of the host shares: the columns a text
// takes on a terminal, byte counts for people, and hexadecimal forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace scanlink {

// Columns that a text takes: its characters, not its UTF-8 bytes.
size_t textWidth(std::string_view s);

// The bytes of the first `columns` characters of `s` (all of it when it is
// shorter).
size_t bytesOfWidth(std::string_view s, size_t columns);

// "1.5 MB", "23.4 KB", "980 B".
std::string humanBytes(double bytes);

// Bytes as lowercase hex, two digits each: "0a1b".
std::string hexBytes(std::span<const uint8_t> bytes);

// A number as "0x" and `digits` uppercase hex digits: hexNumber(0x15, 4)
// is "0x0015".
std::string hexNumber(uint32_t value, int digits);

}  // namespace scanlink
