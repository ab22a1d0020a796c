// A scripted serial port and tick counter for running Wirelane's protocol
// code with exact timing.
//
// Time only moves when the port waits: a read that finds nothing advances
// the clock by 1 ms, a write that takes nothing does the same, and a sleep
// (waitForInput, waitForOutput) lasts 1 ms or, with a coarse timer, until
// the next timer tick. A one-byte wait (awaitByte) wakes when the byte
// arrives, or after what it was given, at most the 20 ms driver read
// time-out. Incoming bytes carry the time (ms since the clock's start) at
// which they arrive; a byte counts as waiting once the clock has reached it.
// Bytes written join an output queue that empties at the line rate while
// the port sleeps (at once when no rate is set).
#pragma once

#include <algorithm>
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
    uint32_t timerTickUs = 0;          // sleeps last until the next tick (0: 1 ms)
    uint32_t lineBytesPerSecond = 0;   // output queue rate (0: empties at once)
    bool outputStuck = false;          // the output queue never empties
    uint32_t outputQueue = 0;          // bytes written and not yet on the line
    int sleeps = 0;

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
        sleep();
        return !fails("waitForInput");
    }
    bool awaitByte(uint32_t milliseconds, uint8_t& byte, bool& got) override {
        got = false;
        if (fails("awaitByte")) return false;
        const uint64_t until = clock_.elapsed + std::min<uint32_t>(milliseconds, 20);
        if (endlessInput || (!incoming.empty() && incoming.front().first <= until)) {
            if (!endlessInput) clock_.elapsed = std::max(clock_.elapsed, incoming.front().first);
            byte = endlessInput ? 0 : incoming.front().second;
            if (!endlessInput) incoming.pop_front();
            got = true;
            return true;
        }
        clock_.elapsed = until;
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
        if (outputStuck || lineBytesPerSecond > 0) outputQueue += written;
        return true;
    }
    bool queuedOutput(uint32_t& count) override {
        count = outputQueue;
        return !fails("queuedOutput");
    }
    bool waitForOutput(uint32_t) override {
        const uint64_t before = clock_.elapsed;
        sleep();
        if (!outputStuck) {
            drainCredit += (clock_.elapsed - before) * lineBytesPerSecond;
            const uint64_t left = drainCredit / 1000;
            drainCredit %= 1000;
            outputQueue -= static_cast<uint32_t>(std::min<uint64_t>(outputQueue, left));
        }
        return !fails("waitForOutput");
    }

    int waitingQueries = 0;
    uint64_t drainCredit = 0;  // line time not yet spent on a whole byte, in byte/1000

private:
    bool fails(const std::string& operation) const { return failing.count(operation) != 0; }
    // A sleep of 1 ms, or until the next tick of a coarse timer.
    void sleep() {
        ++sleeps;
        if (timerTickUs == 0) {
            ++clock_.elapsed;
            return;
        }
        const uint64_t nowUs = clock_.elapsed * 1000;
        const uint64_t tickUs = (nowUs / timerTickUs + 1) * timerTickUs;
        clock_.elapsed = (tickUs + 999) / 1000;
    }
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
