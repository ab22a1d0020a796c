// A scripted serial port and tick counter for running Wirelane's protocol
// code with exact timing.
//
// Time only moves when the port waits: waitForInput and a read that finds
// nothing each advance the clock by 1 ms, a write that takes nothing does
// the same. Incoming bytes carry the time (ms since the clock's start) at
// which they arrive; a byte counts as waiting once the clock has reached it.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link_core.hpp"

namespace wirelane::testing {

using Bytes = std::vector<uint8_t>;

class FakeClock final : public TickClock {
public:
    explicit FakeClock(uint32_t start = 1000) : start_(start) {}
    uint32_t now() override { return static_cast<uint32_t>(start_ + elapsed); }
    uint64_t elapsed = 0;  // ms since the start, never wraps

private:
    uint32_t start_;
};

class FakePort final : public SerialPort {
public:
    explicit FakePort(FakeClock& clock) : clock_(clock) {}

    // ---- script ----
    void arrive(const Bytes& bytes, uint64_t at) {
        for (uint8_t b : bytes) incoming.push_back({at, b});
    }
    void arriveNow(const Bytes& bytes) { arrive(bytes, clock_.elapsed); }
    void failOn(const std::string& operation) { failing.insert(operation); }

    // ---- what happened ----
    Bytes sent;
    std::vector<std::string> calls;  // every operation, with its arguments
    std::deque<std::pair<uint64_t, uint8_t>> incoming;
    std::set<std::string> failing;
    std::u16string openedName;
    PortSettings applied{};
    PortSettings driverSettings{9600, 7, 2, 2};  // what readSettings reports
    uint32_t writeChunk = UINT32_MAX;  // most bytes one write call takes
    uint32_t stalledWrites = 0;        // write calls that take nothing
    bool endlessInput = false;         // a line that never stops sending 0x00
    int drains = 0;

    // ---- SerialPort ----
    bool open(std::u16string_view name) override {
        calls.push_back("open");
        if (fails("open")) return false;
        openedName.assign(name);
        open_ = true;
        return true;
    }
    bool isOpen() const override { return open_; }
    void close() override {
        if (open_) calls.push_back("close");
        open_ = false;
    }
    bool readSettings(PortSettings& s) override {
        calls.push_back("readSettings");
        s = driverSettings;
        return !fails("readSettings");
    }
    bool writeSettings(const PortSettings& s) override {
        calls.push_back("writeSettings");
        applied = s;
        return !fails("writeSettings");
    }
    bool setEventMask(uint32_t mask) override {
        calls.push_back("setEventMask " + std::to_string(mask));
        return !fails("setEventMask");
    }
    bool purge(uint32_t flags) override {
        calls.push_back("purge " + std::to_string(flags));
        return !fails("purge");
    }
    bool setupQueues(uint32_t in, uint32_t out) override {
        calls.push_back("setupQueues " + std::to_string(in) + " " + std::to_string(out));
        return !fails("setupQueues");
    }
    bool setTimeouts(const PortTimeouts& t) override {
        calls.push_back("setTimeouts " + std::to_string(t.readInterval) + " " + std::to_string(t.readTotalMultiplier) +
                        " " + std::to_string(t.readTotalConstant) + " " + std::to_string(t.writeTotalMultiplier) +
                        " " + std::to_string(t.writeTotalConstant));
        return !fails("setTimeouts");
    }
    bool waitingBytes(uint32_t& count) override {
        ++waitingQueries;
        if (fails("waitingBytes")) return false;
        count = endlessInput ? kInQueueSize : arrived();
        return true;
    }
    bool waitForInput(uint32_t) override {
        ++clock_.elapsed;
        return true;
    }
    bool read(uint8_t* buffer, uint32_t count, uint32_t& got) override {
        got = 0;
        if (fails("read")) return false;
        if (endlessInput) {
            for (; got < count; ++got) buffer[got] = 0;
            return true;
        }
        while (got < count && !incoming.empty() && incoming.front().first <= clock_.elapsed) {
            buffer[got++] = incoming.front().second;
            incoming.pop_front();
        }
        if (got == 0) ++clock_.elapsed;  // the driver's read time-out ran out
        return true;
    }
    bool write(const uint8_t* data, uint32_t count, uint32_t& written) override {
        written = 0;
        if (fails("write")) return false;
        if (stalledWrites > 0) {
            --stalledWrites;
            ++clock_.elapsed;
            return true;
        }
        written = count < writeChunk ? count : writeChunk;
        sent.insert(sent.end(), data, data + written);
        return true;
    }
    bool drain() override {
        ++drains;
        return !fails("drain");
    }

    int waitingQueries = 0;

private:
    bool fails(const std::string& operation) const { return failing.count(operation) != 0; }
    uint32_t arrived() const {
        uint32_t n = 0;
        for (const auto& [at, byte] : incoming) n += at <= clock_.elapsed ? 1 : 0;
        return n;
    }

    FakeClock& clock_;
    bool open_ = false;
};

// A link state on a fake port and clock, with helpers to open the port.
struct FakeLink {
    explicit FakeLink(uint32_t clockStart = 1000) : clock(clockStart), port(clock), state(port, clock) {}

    void openPort() {
        setPort(state, u"COM1", {115200, 8, 0, 0});
        ASSERT_TRUE(wirelane::openPort(state));
        port.calls.clear();
    }

    FakeClock clock;
    FakePort port;
    LinkState state;
};

}  // namespace wirelane::testing
