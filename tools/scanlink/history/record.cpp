/*
 * Makes the records' random names and converts times between milliseconds since 1970, the stored
 * UTC text, the station's local text and what a user types. The milliseconds are the middle form:
 * civil splits them into calendar fields and fromCivil joins fields back. Both parsers share
 * parseDateTime, which checks the layout and hands back whatever follows the time for its caller
 * to judge. Text that cannot be read gives nullopt, not an exception.
 */
#include "history/record.hpp"

#include <chrono>
#include <cstdio>
#include <random>

namespace scanlink {

namespace chr = std::chrono;

std::string newUuid() {
    std::random_device device;
    // The standard allows std::random_device to be deterministic, so the clock goes into the seed
    // as well, to make runs differ even then.
    std::mt19937_64 mix((static_cast<uint64_t>(device()) << 32) ^ device() ^
                        static_cast<uint64_t>(chr::steady_clock::now().time_since_epoch().count()));
    uint8_t b[16];
    // Each draw gives 32 bits, spread over four bytes, so four draws fill the 16. The version and
    // variant bits are then set over them, which has to come after this loop.
    for (int i = 0; i < 16; i += 4) {
        const uint32_t r = static_cast<uint32_t>(mix() ^ device());
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the closing zero make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

int64_t nowMilliseconds() {
    return chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
}

namespace {

struct Civil {
    int year;
    unsigned month, day, hour, minute, second, milli;
};

Civil civil(int64_t ms) {
    const chr::sys_time<chr::milliseconds> t{chr::milliseconds(ms)};
    // floor, not a plain cast, keeps the rest of the day from going negative before 1970: -1 ms
    // gives day -1 and a rest of 86399999, that is 1969-12-31 23:59:59.999.
    const auto days = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{days};
    int64_t rest = (t - days).count();
    Civil c{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), 0, 0, 0, 0};
    c.milli = static_cast<unsigned>(rest % 1000);
    rest /= 1000;
    c.second = static_cast<unsigned>(rest % 60);
    c.minute = static_cast<unsigned>(rest / 60 % 60);
    c.hour = static_cast<unsigned>(rest / 3600);
    return c;
}

std::optional<int64_t> fromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                 unsigned second, unsigned milli) {
    const chr::year_month_day ymd{chr::year(year), chr::month(month), chr::day(day)};
    // ok() refuses days that do not exist, such as 30 February. Second 60 is let through for leap
    // seconds and counts as the first second of the next minute.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60 || milli > 999) return std::nullopt;
    const auto days = chr::sys_days(ymd).time_since_epoch();
    return chr::duration_cast<chr::milliseconds>(days).count() +
           ((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + milli;
}

// "YYYY-MM-DD[(T| )HH:MM[:SS[.mmm]]]" and what follows it.
struct Parsed {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    bool hasTime = false;
    std::string rest;
};

// Checks the layout only: 2026-13-45 passes here and is refused later by fromCivil, so a caller
// must not use the fields before that.
std::optional<Parsed> parseDateTime(const std::string& text) {
    Parsed p;
    int used = 0;
    // %2u would also take a single digit, so the count from %n must be exactly 10; 2026-1-5 ends
    // at 8 and is refused. The time below is held to its length in the same way.
    if (std::sscanf(text.c_str(), "%4d-%2u-%2u%n", &p.year, &p.month, &p.day, &used) != 3 || used != 10)
        return std::nullopt;
    size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        int n = 0;
        if (std::sscanf(text.c_str() + at + 1, "%2u:%2u%n", &p.hour, &p.minute, &n) != 2 || n != 5)
            return std::nullopt;
        at += 6;
        p.hasTime = true;
        if (at < text.size() && text[at] == ':') {
            if (std::sscanf(text.c_str() + at + 1, "%2u%n", &p.second, &n) != 1 || n != 2) return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                size_t digits = 0;
                unsigned value = 0;
                // Keeps three digits of the fraction and drops the rest without rounding: .123456
                // gives 123. A shorter one is filled up, so .5 gives 500.
                for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
                    if (digits < 3) value = value * 10 + unsigned(text[at] - '0');
                if (digits == 0) return std::nullopt;
                for (; digits < 3; ++digits) value *= 10;
                p.milli = value;
            }
        }
    }
    p.rest = text.substr(at);
    return p;
}

}  // namespace

std::string utcText(int64_t ms) {
    const Civil c = civil(ms);
    char text[40];
    // The fields are zero-padded, so for years 0 to 9999 the texts are equally long and sort as
    // text in the order of time.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.milli);
    return text;
}

std::optional<int64_t> parseUtcText(const std::string& text) {
    const auto p = parseDateTime(text);
    // Only "Z" or nothing may follow, so a text with an offset such as +01:00 is refused here. A
    // bare date reads as midnight UTC.
    if (!p || (!p->rest.empty() && p->rest != "Z")) return std::nullopt;
    return fromCivil(p->year, p->month, p->day, p->hour, p->minute, p->second, p->milli);
}

std::string stationTimeText(const HistoryRecord& r) {
    const auto utc = parseUtcText(r.timeUtc);
    // A stored time that cannot be read is shown as it stands, so the record still appears.
    if (!utc) return r.timeUtc;
    // The offset is added first and the sum split as if it were UTC, which gives the station's
    // wall clock. The sign is printed apart because -30 / 60 is 0 and would lose it: -30 comes out
    // as -00:30.
    const Civil c = civil(*utc + int64_t(r.utcOffsetMinutes) * 60000);
    const int off = r.utcOffsetMinutes < 0 ? -r.utcOffsetMinutes : r.utcOffsetMinutes;
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u %c%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, r.utcOffsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
    return text;
}

std::optional<int64_t> parseUserTime(const std::string& text, bool endOfDay, int64_t nowMs) {
    // A time ago: "30m", "12h", "7d".
    if (text.size() >= 2 && text.find_first_not_of("0123456789") == text.size() - 1) {
        const int64_t unit = text.back() == 's' ? 1000 : text.back() == 'm' ? 60000
                           : text.back() == 'h' ? 3600000 : text.back() == 'd' ? 86400000 : 0;
        // Ten characters leave at most nine digits, so stoll cannot overflow, nor can the product
        // with the largest unit. 7d is 7 * 86400000 = 604800000 ms before nowMs.
        if (unit == 0 || text.size() > 10) return std::nullopt;
        return nowMs - std::stoll(text.substr(0, text.size() - 1)) * unit;
    }
    const auto p = parseDateTime(text);
    if (!p) return std::nullopt;
    int64_t shift = 0;
    if (!p->hasTime && endOfDay) shift = 86400000;
    if (p->rest == "Z" || (p->rest.size() == 6 && (p->rest[0] == '+' || p->rest[0] == '-') && p->rest[3] == ':')) {
        const auto utc = fromCivil(p->year, p->month, p->day, p->hour, p->minute, p->second, p->milli);
        if (!utc) return std::nullopt;
        int64_t offset = 0;
        if (p->rest != "Z") {
            unsigned h = 0, m = 0;
            int n = 0;
            if (std::sscanf(p->rest.c_str() + 1, "%2u:%2u%n", &h, &m, &n) != 2 || n != 5 || h > 23 || m > 59)
                return std::nullopt;
            offset = (int64_t(h) * 60 + m) * 60000 * (p->rest[0] == '-' ? -1 : 1);
        }
        // Local time is UTC plus the offset, so the offset is taken away: 14:30+01:00 becomes
        // 13:30 UTC.
        return *utc - offset + shift;
    }
    if (!p->rest.empty()) return std::nullopt;
    // Local time, as the system's time zone has it on that day.
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year = p->year - 1900;
    tm.tm_mon = int(p->month) - 1;
    tm.tm_mday = int(p->day);
    tm.tm_hour = int(p->hour);
    tm.tm_min = int(p->minute);
    tm.tm_sec = int(p->second);
    // -1 lets mktime work out whether summer time applies on that date, rather than being told.
    tm.tm_isdst = -1;
    // mktime would quietly turn 30 February into a day in March, so the fields are checked first;
    // the value itself is not used, as it is reckoned in UTC.
    if (!fromCivil(p->year, p->month, p->day, p->hour, p->minute, p->second, 0)) return std::nullopt;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime knows whole seconds only, so the milliseconds are added back here.
    return int64_t(t) * 1000 + p->milli + shift;
}

}  // namespace scanlink
