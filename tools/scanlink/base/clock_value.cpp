/*
 * Turns typed clock text into 32-bit Unix seconds, and such seconds into UTC text.
 */
#include "base/clock_value.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace scanlink {

std::optional<uint32_t> parseClock(const std::string& text) {
    if (text == "now") return static_cast<uint32_t>(std::time(nullptr));
    std::string_view s = text;
    int base = 10;
    // A bare "0x" is too short to count as a prefix: it is read as decimal and refused at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // Parsing stops at the first character that is no digit, so "12a" leaves end short and is
    // refused; 4294967296 fails as out of range.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string utcText(uint32_t seconds) {
    namespace c = std::chrono;
    const c::sys_seconds t{c::seconds(seconds)};
    const c::sys_days day = c::floor<c::days>(t);
    const c::year_month_day date(day);
    // What is left after whole days is the time of day: 3661 gives 1970-01-01 01:01:01.
    const c::hh_mm_ss time(t - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace scanlink
