// Serves a Device on a pseudo-terminal: the host opens the terminal's path
// as its serial port. Replies are sent as the device produced them, after
// the line-rate delay and with the faults of the device's plan applied.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "scansim/device.hpp"

namespace scansim {

class PtyServer {
public:
    struct Options {
        std::string model = "Q580";           // "K410" or "Q580"
        std::string linkCode;                 // empty: the model's built-in code
        std::filesystem::path store;          // folder of the file store
        uint32_t lineBaud = 0;                // 0: no line-rate delay
        // Called on the serving thread after each reply has gone out.
        std::function<void(const Exchange&)> onExchange;
        // Called on the serving thread when bytes arrive at a line rate
        // other than the last one seen: the rate the host's end of the
        // terminal is set to, which a program that holds the terminal as a
        // real serial port (a virtual machine's serial device) sets as its
        // guest set the port.
        std::function<void(uint32_t baud)> onLineRate;
    };

    // Opens the pseudo-terminal and the store. Throws std::runtime_error
    // (unknown model, link code not 8 bytes, no pseudo-terminal) or
    // std::filesystem::filesystem_error (store folder).
    explicit PtyServer(Options options);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Path of the terminal that the host opens ("/dev/pts/N").
    const std::string& path() const { return path_; }

    // Serves on a thread of its own until stop().
    void start();
    // Serves on the calling thread until stop() or a hang-up fault.
    void serve();
    // Ends serve() (callable from any thread) and joins the thread of start().
    void stop();
    // Ends serve() without waiting; safe in a signal handler.
    void requestStop();
    // True once a hang-up fault has closed the line.
    bool hungUp() const { return hungUp_; }
    // The line rate the host's end of the terminal was set to when the last
    // bytes arrived (0 before any).
    uint32_t lineRate() const { return lineRate_; }

    FaultPlan& faults() { return device_->faults(); }
    // Runs f on the device while no request is being handled.
    template <class F>
    auto inspect(F&& f) {
        std::lock_guard lock(mutex_);
        return f(*device_);
    }

private:
    void send(const Exchange& ex);
    void writeAll(const uint8_t* bytes, size_t count);
    // Sleeps for `micros`, or less when stop() is called meanwhile.
    void pause(int64_t micros);
    // Notes the rate the terminal is set to as bytes arrive.
    void noteLineRate();

    Options options_;
    std::unique_ptr<FileStore> store_;
    std::unique_ptr<Device> device_;
    std::mutex mutex_;
    int master_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> hungUp_{false};
    std::atomic<uint32_t> lineRate_{0};
    std::thread thread_;
};

}  // namespace scansim
