#include "device/sim.hpp"

namespace scanlink {

std::unique_ptr<EmbeddedDevice> startEmbeddedDevice(const std::string&, const std::filesystem::path&,
                                                    std::string& error) {
    error = "the built-in emulator needs pseudo-terminals (Linux); run scansim there and map its "
            "terminal to a COM port";
    return nullptr;
}

}  // namespace scanlink
