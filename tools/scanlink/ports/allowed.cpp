/*
 * Checks a port against the given names and patterns, or lists those present. Both methods work
 * the set out afresh at each call and keep nothing, and an empty list means USB adapters instead.
 */
#include "ports/allowed.hpp"

#include <algorithm>

#include "ports/identity.hpp"
#include "ports/patterns.hpp"
#include "sys/host.hpp"

namespace scanlink {

bool AllowedPorts::allows(const std::string& port) const {
    if (port.empty()) return false;
    if (given.empty()) {
        // Any name of a USB adapter: its own, or a stable link to it.
        if (!portExists(port)) return false;
        const PortIdentity id = portIdentity(port);
        return id.usb && !id.console;
    }
    const std::vector<std::string> ports = expandPorts(given);
    // Compared as text, so the port must be spelled as the expanded list has it.
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::vector<std::string> AllowedPorts::present() const {
    if (given.empty()) return usbSerialPorts();
    std::vector<std::string> ports;
    for (const std::string& p : expandPorts(given))
        if (portExists(p)) ports.push_back(p);
    return ports;
}

}  // namespace scanlink
