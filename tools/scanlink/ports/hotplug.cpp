/*
 * Turns one raw kernel message into a port event, or into nothing. It splits the message at its
 * NUL bytes, keeps three of the fields, and builds a path only after all checks have passed. It
 * holds no state.
 */
#include "ports/hotplug.hpp"

#include <cctype>

namespace scanlink {

std::optional<PortEvent> parseUevent(std::string_view message) {
    // The header "ACTION@DEVPATH" first; udev's messages ("libudev" and a
    // binary header) have no '@' in their first field.
    const size_t headEnd = message.find('\0');
    const std::string_view head = message.substr(0, headEnd);
    if (head.find('@') == std::string_view::npos || headEnd == std::string_view::npos) return std::nullopt;
    // Views into `message`, not copies; a field that never comes stays empty and fails a check
    // below.
    std::string_view action, subsystem, devname;
    for (size_t at = headEnd + 1; at < message.size();) {
        size_t end = message.find('\0', at);
        // A last field without its NUL still counts, up to the end of the message.
        if (end == std::string_view::npos) end = message.size();
        const std::string_view field = message.substr(at, end - at);
        at = end + 1;
        const size_t eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        if (key == "ACTION") action = value;
        else if (key == "SUBSYSTEM") subsystem = value;
        else if (key == "DEVNAME") devname = value;
    }
    if (subsystem != "tty" || devname.empty()) return std::nullopt;
    // The action stands in the header and in a field, and the two must agree.
    if (head.substr(0, head.find('@')) != action) return std::nullopt;
    // A name under /dev, never one that climbs out of it.
    if (devname.front() == '/' || devname.find("..") != std::string_view::npos) return std::nullopt;
    for (const char c : devname)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.'))
            return std::nullopt;
    PortEvent e;
    if (action == "add")
        e.kind = PortEvent::Kind::Added;
    else if (action == "remove")
        e.kind = PortEvent::Kind::Removed;
    else
        return std::nullopt;
    // "add@/devices/x", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0" gives Added with
    // "/dev/ttyUSB0".
    e.path = "/dev/" + std::string(devname);
    return e;
}

}  // namespace scanlink
