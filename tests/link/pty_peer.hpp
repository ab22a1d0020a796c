// A pseudo-terminal pair whose master side plays the device from a script:
// each step waits for a number of request bytes, optionally sleeps, then
// sends its reply bytes (which may be corrupt, short or padded with stray
// bytes). Everything the device receives is recorded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wirelane::testing {

using Bytes = std::vector<uint8_t>;

struct PeerStep {
    size_t expect = 0;  // request bytes to receive before replying
    Bytes reply;
    int delayMs = 0;    // pause before the reply
    // When set, the reply goes out in two parts with this pause between.
    size_t splitAt = 0;
    int splitDelayMs = 0;
};

class PtyPeer {
public:
    PtyPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) == 0) devicePath_ = name;
    }
    ~PtyPeer() {
        finish();
        if (master_ >= 0) ::close(master_);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ready() const { return master_ >= 0 && !devicePath_.empty(); }
    const std::string& devicePath() const { return devicePath_; }
    std::u16string devicePath16() const { return std::u16string(devicePath_.begin(), devicePath_.end()); }

    // Plays the steps on a thread of its own, then keeps recording. Counts
    // start from what arrives after this call.
    void play(std::vector<PeerStep> steps) {
        finish();
        {
            std::lock_guard lock(mutex_);
            received_.clear();
        }
        stop_ = false;
        scriptDone_ = false;
        thread_ = std::thread([this, steps = std::move(steps)] { run(steps); });
    }

    // Stops the peer and returns every byte it received.
    Bytes finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Whether every step was played. The last reply may reach the host
    // before the peer's thread marks the script done, so this waits a
    // little for it.
    bool scriptDone() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!scriptDone_ && std::chrono::steady_clock::now() < deadline) sleepMs(1);
        return scriptDone_;
    }

    // Sends bytes now, from the calling thread.
    void send(const Bytes& bytes) { writeAll(bytes.data(), bytes.size()); }

private:
    void run(const std::vector<PeerStep>& steps) {
        size_t wanted = 0;
        for (const auto& step : steps) {
            wanted += step.expect;
            if (!receiveUntil(wanted)) return;
            sleepMs(step.delayMs);
            if (step.splitAt > 0 && step.splitAt < step.reply.size()) {
                writeAll(step.reply.data(), step.splitAt);
                sleepMs(step.splitDelayMs);
                writeAll(step.reply.data() + step.splitAt, step.reply.size() - step.splitAt);
            } else {
                writeAll(step.reply.data(), step.reply.size());
            }
        }
        scriptDone_ = true;
        while (!stop_) receiveSome(10);
    }

    bool receiveUntil(size_t total) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (received_.size() >= total) return true;
            }
            if (stop_ || std::chrono::steady_clock::now() > deadline) return false;
            receiveSome(10);
        }
    }

    void receiveSome(int timeoutMs) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0 || (p.revents & POLLIN) == 0) {
            // The device side is closed between tests (POLLHUP): wait a little.
            if (p.revents != 0) sleepMs(timeoutMs);
            return;
        }
        uint8_t buffer[1024];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buffer, buffer + n);
        }
    }

    void writeAll(const uint8_t* data, size_t count) {
        while (count > 0) {
            const ssize_t n = ::write(master_, data, count);
            if (n <= 0) return;
            data += n;
            count -= static_cast<size_t>(n);
        }
    }

    static void sleepMs(int ms) {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    int master_ = -1;
    std::string devicePath_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> scriptDone_{false};
    std::mutex mutex_;
    Bytes received_;
};

}  // namespace wirelane::testing
