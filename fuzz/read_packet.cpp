// ReadPacket on a scripted port and clock: the input sets the receive
// time-out, the expected reply and the bytes that arrive, each after a delay
// of its own. Checked: the result agrees with the last error and the frame
// buffer, and the read ends within its time bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "link_core.hpp"

namespace {

using namespace wirelane;

class Clock final : public TickClock {
public:
    uint32_t now() override { return static_cast<uint32_t>(start + elapsed); }
    uint32_t start = 0;
    uint64_t elapsed = 0;
};

// Time moves only while the port waits, straight to the moment the wait
// ends: a read that finds nothing returns when the next byte arrives or just
// after the reader's silence window (the receive time-out since the last
// byte it was given) has run out, whichever comes first; a one-byte wait
// returns at the next byte or after at most 20 ms (the driver's read
// time-out). Every wait moves the clock by at least 1 ms, so a reader that
// keeps waiting past its window still ends, and the bound check sees it.
class ScriptedPort final : public SerialPort {
public:
    explicit ScriptedPort(Clock& c) : clock(c) {}
    bool open(std::u16string_view) override { return open_ = true; }
    bool isOpen() const override { return open_; }
    void close() override { open_ = false; }
    bool readSettings(PortSettings&) override { return true; }
    bool writeSettings(const PortSettings&) override { return true; }
    bool setEventMask(uint32_t) override { return true; }
    bool purge(uint32_t) override { return true; }
    bool setupQueues(uint32_t, uint32_t) override { return true; }
    bool setTimeouts(const PortTimeouts&) override { return true; }
    bool waitingBytes(uint32_t& count) override {
        count = static_cast<uint32_t>(arrived() - next_);
        return true;
    }
    bool waitForInput(uint32_t ms) override {
        advanceTo(std::min(nextArrival(), clock.elapsed + std::max<uint32_t>(ms, 1)));
        return true;
    }
    bool awaitByte(uint32_t ms, uint8_t& byte, bool& got) override {
        got = false;
        const uint64_t until = clock.elapsed + std::clamp<uint32_t>(ms, 1, 20);
        if (next_ < input.size() && input[next_].first <= until) {
            clock.elapsed = std::max(clock.elapsed, input[next_].first);
            byte = input[next_++].second;
            lastDelivered_ = clock.elapsed;
            got = true;
        } else {
            clock.elapsed = until;
        }
        return true;
    }
    bool read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
        got = 0;
        const size_t ready = arrived();
        while (got < count && next_ < ready) buffer[got++] = input[next_++].second;
        if (got > 0) {
            lastDelivered_ = clock.elapsed;
        } else {
            advanceTo(std::min(nextArrival(), lastDelivered_ + window + 1));
        }
        return true;
    }
    bool write(const uint8_t*, uint32_t count, uint32_t& written) override {
        written = count;
        return true;
    }
    bool queuedOutput(uint32_t& count) override {
        count = 0;
        return true;
    }
    bool waitForOutput(uint32_t) override {
        ++clock.elapsed;
        return true;
    }

    Clock& clock;
    // (arrival time, byte), in order of arrival.
    std::vector<std::pair<uint64_t, uint8_t>> input;
    // The reader's silence window: the receive time-out it was given.
    uint64_t window = 0;

private:
    // Bytes that have arrived by now (taken or not): the arrival times only
    // grow, and so does the clock.
    size_t arrived() {
        while (arrived_ < input.size() && input[arrived_].first <= clock.elapsed) ++arrived_;
        return arrived_;
    }
    uint64_t nextArrival() const { return next_ < input.size() ? input[next_].first : UINT64_MAX; }
    void advanceTo(uint64_t at) { clock.elapsed = std::max(at, clock.elapsed + 1); }

    bool open_ = false;
    size_t next_ = 0;      // the first byte not yet taken
    size_t arrived_ = 0;   // the first byte not yet arrived (or taken)
    uint64_t lastDelivered_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    Clock clock;
    clock.start = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16;  // wraps too
    ScriptedPort port(clock);
    LinkState s(port, clock);
    const uint32_t timeout = data[2] % 64;
    const uint32_t opcode = data[3] | static_cast<uint32_t>(data[4]) << 8;
    const uint32_t length = (data[5] | static_cast<uint32_t>(data[6]) << 8) % 600;
    const uint8_t delayMask = data[7];
    // The rest: pairs of (delay before the byte, byte).
    uint64_t at = 0;
    port.input.reserve((size - 8) / 2);
    for (size_t i = 8; i + 1 < size; i += 2) {
        at += data[i] & delayMask;
        port.input.push_back({at, data[i + 1]});
    }
    setPort(s, u"COM1", {115200, 8, 0, 0});
    if (!openPort(s)) std::abort();
    setTimeOut(s, timeout);
    port.window = timeout;
    const bool ok = readPacket(s, opcode, length);

    if (ok) {
        if (s.linkError != WIRELANE_OK || length < 2 || length > kMaxReplyLength) std::abort();
        if (length > 2 && checksum(s.frame, length - 2) != 0) std::abort();
    } else if (s.linkError < 0 || s.linkError > 0xFF) {
        std::abort();  // 1, 5 or a device's code byte
    }
    // Hunt within 2T, opcode within T, then each body byte within T + 1.
    const uint64_t bound = 4ull * timeout + uint64_t{length} * (timeout + 1) + 2;
    if (clock.elapsed > bound) std::abort();
    return 0;
}
