// ReadPacket on a scripted port and clock: the input sets the receive
// time-out, the expected reply and the bytes that arrive, each after a delay
// of its own. Checked: the result agrees with the last error and the frame
// buffer, and the read ends within its time bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <utility>

#include "link_core.hpp"

namespace {

using namespace wirelane;

class Clock final : public TickClock {
public:
    uint32_t now() override { return static_cast<uint32_t>(start + elapsed); }
    uint32_t start = 0;
    uint64_t elapsed = 0;
};

// Time moves only while the port waits: 1 ms per empty read or sleep, up to
// the next byte for a one-byte wait (at most 20 ms per call).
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
        count = 0;
        for (const auto& [at, byte] : input) count += at <= clock.elapsed ? 1 : 0;
        return true;
    }
    bool waitForInput(uint32_t) override {
        ++clock.elapsed;
        return true;
    }
    bool awaitByte(uint32_t ms, uint8_t& byte, bool& got) override {
        got = false;
        const uint64_t until = clock.elapsed + (ms < 20 ? ms : 20);
        if (!input.empty() && input.front().first <= until) {
            if (input.front().first > clock.elapsed) clock.elapsed = input.front().first;
            byte = input.front().second;
            input.pop_front();
            got = true;
        } else {
            clock.elapsed = until;
        }
        return true;
    }
    bool read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
        got = 0;
        while (got < count && !input.empty() && input.front().first <= clock.elapsed) {
            buffer[got++] = input.front().second;
            input.pop_front();
        }
        if (got == 0) ++clock.elapsed;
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
    std::deque<std::pair<uint64_t, uint8_t>> input;

private:
    bool open_ = false;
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
    for (size_t i = 8; i + 1 < size; i += 2) {
        at += data[i] & delayMask;
        port.input.push_back({at, data[i + 1]});
    }
    setPort(s, u"COM1", {115200, 8, 0, 0});
    if (!openPort(s)) std::abort();
    setTimeOut(s, timeout);
    const bool ok = readPacket(s, opcode, length);

    if (ok) {
        if (s.linkError != LinkOk || length < 2 || length > kMaxReplyLength) std::abort();
        if (length > 2 && checksum(s.frame, length - 2) != 0) std::abort();
    } else if (s.linkError < 0 || s.linkError > 0xFF) {
        std::abort();  // 1, 5 or a device's code byte
    }
    // Hunt within 2T, opcode within T, then each body byte within T + 1.
    const uint64_t bound = 4ull * timeout + uint64_t{length} * (timeout + 1) + 2;
    if (clock.elapsed > bound) std::abort();
    return 0;
}
