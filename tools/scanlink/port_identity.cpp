// The parts of a port's identity that are the same on every platform.
#include "port_identity.hpp"

namespace scanlink {

std::string PortIdentity::vendorProduct() const {
    return vendorId.empty() ? std::string() : vendorId + ":" + productId;
}

std::string PortIdentity::stableName() const { return !byPath.empty() ? byPath : usbPath; }

}  // namespace scanlink
