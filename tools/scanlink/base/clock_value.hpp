// A scanner's clock value (Unix time, 32 bits) as people and job files
// write it, and as scanlink shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scanlink {

// Parses a clock value: decimal, 0x-hexadecimal, or "now" (Unix time).
std::optional<uint32_t> parseClock(const std::string& text);

// The value as a UTC time: "2026-12-15 01:04:03 UTC".
std::string utcText(uint32_t seconds);

}  // namespace scanlink
