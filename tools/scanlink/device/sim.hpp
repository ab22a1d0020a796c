// The built-in device (--sim, demo): the emulator serving a model on a
// pseudo-terminal from a thread of this process. Only POSIX systems have
// pseudo-terminals; elsewhere starting one fails with a reason.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace scanlink {

class EmbeddedDevice {
public:
    virtual ~EmbeddedDevice() = default;
    // The port path to hand to the link library.
    virtual std::string port() const = 0;
};

// Starts a device of `model` with its store in `store`, or in a temporary
// folder (removed again when the device is destroyed) when `store` is
// empty. Null with a reason in `error` on failure.
std::unique_ptr<EmbeddedDevice> startEmbeddedDevice(const std::string& model, const std::filesystem::path& store,
                                                    std::string& error);

}  // namespace scanlink
