#include "port_name.hpp"

#include <cstdint>

#include "text.hpp"

namespace wirelane {

namespace {

// n of a "COMn" name, or 0 when the name is not one.
uint64_t comPortNumber(std::u16string_view name) {
    if (name.size() < 4 || name.size() > 13) return 0;
    for (size_t i = 0; i < 3; ++i) {
        const char16_t c = name[i] >= u'a' && name[i] <= u'z' ? char16_t(name[i] - u'a' + u'A') : name[i];
        if (c != u"COM"[i]) return 0;
    }
    if (name[3] == u'0') return 0;
    uint64_t n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9') return 0;
        n = n * 10 + (name[i] - u'0');
    }
    return n;
}

}  // namespace

std::optional<std::string> devicePath(std::u16string_view name) {
    constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
    if (name.starts_with(kDevicePrefix)) name.remove_prefix(kDevicePrefix.size());
    if (name.empty() || name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    if (const uint64_t n = comPortNumber(name); n > 0) return "/dev/ttyS" + std::to_string(n - 1);
    // A name that has no exact UTF-8 form names no device.
    const std::optional<std::string> path = scan::exactUtf8(name);
    if (!path) return std::nullopt;
    return name.front() == u'/' ? *path : "/dev/" + *path;
}

}  // namespace wirelane
