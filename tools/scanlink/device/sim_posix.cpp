#include "device/sim.hpp"

#include "scansim/pty_server.hpp"
#include "stop/stop.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace {

class PtyDevice final : public EmbeddedDevice {
public:
    PtyDevice(const std::string& model, std::filesystem::path store, bool temporary)
        : storeDir_(std::move(store)), temporary_(temporary), server_(options(model, storeDir_)) {
        // A temporary store goes with a stop at once too.
        if (temporary_) stopSlot_ = stop::keepTemporary(storeDir_, true);
        server_.start();
    }
    ~PtyDevice() override {
        server_.stop();
        if (temporary_) {
            std::error_code ec;
            std::filesystem::remove_all(storeDir_, ec);
            stop::forgetTemporary(stopSlot_);
        }
    }
    std::string port() const override { return server_.path(); }

private:
    static scansim::PtyServer::Options options(const std::string& model, const std::filesystem::path& store) {
        scansim::PtyServer::Options o;
        o.model = model;
        o.store = store;
        return o;
    }
    std::filesystem::path storeDir_;
    bool temporary_;
    int stopSlot_ = -1;
    scansim::PtyServer server_;
};

}  // namespace

std::unique_ptr<EmbeddedDevice> startEmbeddedDevice(const std::string& model, const std::filesystem::path& store,
                                                    std::string& error) {
    std::filesystem::path dir = store;
    bool temporary = false;
    if (dir.empty()) {
        std::string why;
        dir = makeOwnFolder("scanlink-sim-", why);
        if (dir.empty()) {
            error = "cannot create a temporary folder for the emulator's files";
            return nullptr;
        }
        temporary = true;
    }
    try {
        return std::make_unique<PtyDevice>(model, dir, temporary);
    } catch (const std::exception& e) {
        if (temporary) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        error = std::string("cannot start the built-in emulator: ") + e.what();
        return nullptr;
    }
}

}  // namespace scanlink
