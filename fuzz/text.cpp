// Text and path conversions: the input as bytes and as UTF-16 units.
// Checked: names convert exactly or not at all, byte and argument forms give
// their text back, and a port name maps to a path without a 0 or to none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port_name.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);

    // Bytes: exact UTF-16 exactly when they are UTF-8, and then it goes back.
    if (const auto u = scan::exactUtf16(bytes)) {
        if (scan::exactUtf8(*u) != bytes || scan::bytesToUtf16(bytes) != *u || scan::toUtf16(bytes) != *u) std::abort();
    } else if (scan::exactUtf8(scan::bytesToUtf16(bytes))) {
        std::abort();  // what was no UTF-8 must not become another valid name
    }
    // Units: exact UTF-8 exactly without unpaired surrogates; the argument
    // form always comes back unit for unit.
    if (const auto b = scan::exactUtf8(units)) {
        if (scan::exactUtf16(*b) != units || scan::toUtf8(units) != *b || scan::utf16ToBytes(units) != *b) std::abort();
    }
    if (scan::bytesToUtf16(scan::utf16ToBytes(units)) != units) std::abort();
    // Texts for people always convert.
    if (scan::exactUtf16(scan::toUtf8(units)) == std::nullopt) std::abort();
    if (scan::exactUtf8(scan::toUtf16(bytes)) == std::nullopt) std::abort();

    if (const auto path = wirelane::devicePath(units)) {
        if (path->empty() || path->find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
