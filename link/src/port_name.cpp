#include "port_name.hpp"

#include "scan_ports.hpp"
#include "text.hpp"

namespace wirelane {

std::optional<std::string> devicePath(std::u16string_view name) {
    name = scan::ports::withoutDevicePrefix(name);
    if (name.empty() || name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    // A name that has no exact UTF-8 form names no device.
    const std::optional<std::string> bare = scan::exactUtf8(name);
    if (!bare) return std::nullopt;
    return scan::ports::posixDevicePath(*bare);
}

}  // namespace wirelane
