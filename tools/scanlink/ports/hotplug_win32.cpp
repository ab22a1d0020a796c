// Windows: no device events here (they come to a window or through a
// Configuration Manager callback); a watch lists the COM ports instead.

#include "ports/hotplug.hpp"

namespace scanlink {

std::unique_ptr<PortEvents> openPortEvents(std::string& why) {
    why = "device events are not used on Windows";
    return nullptr;
}

}  // namespace scanlink
