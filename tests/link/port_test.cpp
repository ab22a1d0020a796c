// The port layer on a scripted port: open sequence, send, receive timing,
// discarding input, and the wire trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_port.hpp"

namespace wirelane::testing {
namespace {

TEST(OpenPort, ConfiguresThePortInTheWin32Order) {
    FakeLink link;
    setPort(link.state, u"\\\\.\\COM3", {57600, 8, 0, 0});
    ASSERT_TRUE(openPort(link.state));
    EXPECT_EQ(link.port.openedName, u"\\\\.\\COM3");
    const std::vector<std::string> expected = {
        "open",          "readSettings",          "writeSettings",        "setEventMask 5",
        "purge 3",       "setupQueues 1024 512",  "setTimeouts 0 0 20 0 20"};
    EXPECT_EQ(link.port.calls, expected);
    EXPECT_EQ(link.port.applied.baudRate, 57600u);
    EXPECT_EQ(link.port.applied.byteSize, 8);
    EXPECT_EQ(link.port.applied.parity, 0);
    EXPECT_EQ(link.port.applied.stopBits, 0);
}

TEST(OpenPort, AFailedStepAfterTheOpenLeavesThePortOpen) {
    for (const char* step : {"readSettings", "writeSettings", "setEventMask", "purge", "setupQueues", "setTimeouts"}) {
        SCOPED_TRACE(step);
        FakeLink link;
        setPort(link.state, u"COM1", {9600, 8, 0, 0});
        link.port.failOn(step);
        EXPECT_FALSE(openPort(link.state));
        EXPECT_TRUE(link.port.isOpen());
    }
}

TEST(OpenPort, RefusesAnEmptyNameAndKeepsAnOpenPort) {
    FakeLink link;
    EXPECT_FALSE(openPort(link.state));
    EXPECT_TRUE(link.port.calls.empty());

    link.openPort();
    setPort(link.state, u"", {9600, 8, 0, 0});
    EXPECT_FALSE(openPort(link.state));
    EXPECT_TRUE(link.port.isOpen());
    EXPECT_TRUE(link.port.calls.empty());
}

TEST(OpenPort, ClosesAnOpenPortBeforeOpeningAgainAndFailsCleanly) {
    FakeLink link;
    link.openPort();
    link.port.failOn("open");
    EXPECT_FALSE(openPort(link.state));
    EXPECT_EQ(link.port.calls, (std::vector<std::string>{"close", "open"}));
    EXPECT_FALSE(link.port.isOpen());
}

TEST(SetPort, TakesEffectOnlyAtTheNextOpen) {
    FakeLink link;
    link.openPort();
    setPort(link.state, u"COM9", {1200, 7, 2, 2});
    EXPECT_TRUE(link.port.calls.empty());
    EXPECT_EQ(link.port.applied.baudRate, 115200u);
    ASSERT_TRUE(openPort(link.state));
    EXPECT_EQ(link.port.openedName, u"COM9");
    EXPECT_EQ(link.port.applied.baudRate, 1200u);
    EXPECT_EQ(link.port.applied.byteSize, 7);
    EXPECT_EQ(link.port.applied.parity, 2);
    EXPECT_EQ(link.port.applied.stopBits, 2);
}

TEST(ClosePort, IsHarmlessTwice) {
    FakeLink link;
    link.openPort();
    closePort(link.state);
    closePort(link.state);
    EXPECT_FALSE(link.port.isOpen());
    EXPECT_EQ(link.port.calls, std::vector<std::string>{"close"});
}

TEST(TxData, SendsEveryByteAcrossPartialWritesThenDrains) {
    FakeLink link;
    link.openPort();
    link.port.writeChunk = 3;
    link.port.stalledWrites = 2;
    link.port.lineBytesPerSecond = 11520;  // 115200 baud
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(txData(link.state, data.data(), 8));
    EXPECT_EQ(link.port.sent, data);
    EXPECT_EQ(link.port.outputQueue, 0u);
}

TEST(TxData, CountZeroNoPortNullDataAndFailures) {
    FakeLink link;
    const uint8_t byte = 0x55;
    EXPECT_FALSE(txData(link.state, &byte, 0));  // no port
    link.openPort();
    EXPECT_TRUE(txData(link.state, &byte, 0));
    EXPECT_TRUE(txData(link.state, nullptr, 0));
    EXPECT_FALSE(txData(link.state, nullptr, 1));
    link.port.lineBytesPerSecond = 960;
    for (const char* step : {"queuedOutput", "waitForOutput", "write"}) {
        SCOPED_TRACE(step);
        link.port.failing = {step};
        EXPECT_FALSE(txData(link.state, &byte, 1));
    }
}

TEST(TxData, GivesUpAfterTheTimeOutWithoutProgress) {
    FakeLink link;
    link.openPort();
    setTimeOut(link.state, 30);
    const uint8_t bytes[2] = {1, 2};
    // 30 ms without progress is still allowed; the 31st ends the send.
    link.port.writeChunk = 1;
    link.port.stalledWrites = 30;
    EXPECT_TRUE(txData(link.state, bytes, 1));
    link.port.stalledWrites = 1000;
    const uint64_t before = link.clock.elapsed;
    EXPECT_FALSE(txData(link.state, bytes, 2));
    EXPECT_EQ(link.clock.elapsed - before, 31u);
}

// The send waits until its bytes have left the line, so the reply time-out
// that follows starts then: a 263-byte block takes 68.5 ms at 38400 baud,
// longer than the 50 ms reply time-out of a download block. The wait is
// bounded as the writes are: an output queue that stops moving (flow
// control held off) ends the send after the time-out.
TEST(TxData, DrainsTheOutputQueueWithinTheTimeOut) {
    for (const uint32_t tick : {0u, 15600u}) {
        SCOPED_TRACE(tick);
        FakeLink link;
        link.openPort();
        link.port.timerTickUs = tick;
        link.port.lineBytesPerSecond = 3840;
        setTimeOut(link.state, 50);
        const Bytes block(256, 0x5A);
        const uint64_t t0 = link.clock.elapsed;
        link.port.arrive({0xA5, 0x95}, t0 + 70);  // 1.5 ms after the block has left
        ASSERT_TRUE(writeData(link.state, 0, block.data(), 256));
        EXPECT_GE(link.clock.elapsed - t0, 68u);
        EXPECT_EQ(link.port.outputQueue, 0u);

        link.port.outputStuck = true;
        const uint64_t before = link.clock.elapsed;
        EXPECT_FALSE(txData(link.state, block.data(), 10));
        EXPECT_GE(link.clock.elapsed - before, 51u);
        EXPECT_LE(link.clock.elapsed - before, 51u + tick / 1000 + 1);
    }
}

// ---- RxData timing -------------------------------------------------------

struct RxTiming {
    const char* name;
    uint32_t clockStart;
    uint32_t timeout;
    uint32_t count;
    std::vector<uint64_t> arrivals;  // ms after the call began, one per byte
    bool ok;
};

TEST(RxData, FirstByteAndGapTimeOuts) {
    const RxTiming cases[] = {
        {"first byte just in time", 1000, 50, 1, {50}, true},
        {"first byte too late (fails at T or more)", 1000, 50, 1, {51}, false},
        {"gap of exactly T is allowed", 1000, 50, 2, {0, 50}, true},
        {"gap of more than T fails", 1000, 50, 2, {0, 51}, false},
        {"long receive while bytes keep coming", 1000, 10, 4, {10, 20, 30, 40}, true},
        {"time-out 0 takes waiting input", 1000, 0, 1, {0}, true},
        {"time-out 0 with nothing waiting", 1000, 0, 1, {1}, false},
        {"wrap during the first wait", 0xFFFFFFF0u, 100, 1, {100}, true},
        {"wrap during the gap wait", 0xFFFFFFF0u, 30, 2, {10, 40}, true},
        {"count 0 waits for one waiting byte", 1000, 20, 0, {20}, true},
        {"count 0 with no input", 1000, 20, 0, {}, false},
    };
    // The same rules with a timer whose sleeps last a 15.6 ms tick.
    for (const uint32_t tick : {0u, 15600u})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (tick != 0 ? ", coarse timer" : ""));
        FakeLink link(c.clockStart);
        link.openPort();
        link.port.timerTickUs = tick;
        setTimeOut(link.state, c.timeout);
        const uint64_t t0 = link.clock.elapsed;
        for (size_t i = 0; i < c.arrivals.size(); ++i)
            link.port.arrive({static_cast<uint8_t>(0x10 + i)}, t0 + c.arrivals[i]);
        uint8_t buffer[8];
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(rxData(link.state, buffer, c.count), c.ok);
        if (c.ok && c.count > 0) {
            EXPECT_EQ(buffer[c.count - 1], 0x10 + c.count - 1);
        }
        EXPECT_EQ(buffer[c.count], 0xEE);  // nothing written past count
        if (c.count == 0 && c.ok) {
            EXPECT_EQ(link.port.incoming.size(), 1u);  // nothing read
        }
        // Zeroed before the wait: a failed receive leaves zeros where no byte came.
        for (uint32_t i = 0; i < c.count; ++i) {
            EXPECT_TRUE(buffer[i] == 0 || buffer[i] == 0x10 + i) << i;
        }
    }
}

// The reply to a download block comes about a millisecond after the request.
// The wait for it must end when the byte arrives, not at the next tick of a
// 15.6 ms system timer, or every block waits for that tick.
TEST(RxData, TheFirstByteIsTakenWhenItArrivesNotAtTheNextTimerTick) {
    for (const uint64_t after : {1u, 7u, 19u, 33u}) {
        SCOPED_TRACE(after);
        FakeLink link;
        link.openPort();
        link.port.timerTickUs = 15600;
        setTimeOut(link.state, 50);
        const uint64_t t0 = link.clock.elapsed;
        link.port.arrive({0xA5, 0xFE}, t0 + after);
        ASSERT_TRUE(echo(link.state));
        EXPECT_LE(link.clock.elapsed - t0, after + 1);
        EXPECT_EQ(link.port.sleeps, 0);
    }
}

TEST(RxData, TheReceiveTimeOutIs100MsUntilSet) {
    FakeLink link;
    link.openPort();
    const uint64_t t0 = link.clock.elapsed;
    uint8_t byte = 0xEE;
    EXPECT_FALSE(rxData(link.state, &byte, 1));
    EXPECT_EQ(link.clock.elapsed - t0, 100u);
    EXPECT_EQ(byte, 0);
}

TEST(RxData, AWrappingTickEndsTheWaitByTheWrapRule) {
    // Start 16 ms before the wrap: the elapsed time after the wrap is
    // (0xFFFFFFFF - start) + now, so a 100 ms wait ends when the tick reads 85.
    FakeLink link(0xFFFFFFF0u);
    link.openPort();
    setTimeOut(link.state, 100);
    uint8_t byte = 0;
    EXPECT_FALSE(rxData(link.state, &byte, 1));
    EXPECT_EQ(link.clock.now(), 85u);
}

TEST(RxData, FailedReceiveKeepsWhatArrivedFollowedByZeros) {
    FakeLink link;
    link.openPort();
    setTimeOut(link.state, 20);
    link.port.arriveNow({0xA1, 0xA2});
    uint8_t buffer[5];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_FALSE(rxData(link.state, buffer, 4));
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0xA1, 0xA2, 0, 0, 0xEE}));
}

TEST(RxData, RefusesWithoutAPortOrBufferAndFailsOnPortErrors) {
    FakeLink link;
    uint8_t buffer[2] = {7, 7};
    EXPECT_FALSE(rxData(link.state, buffer, 2));
    EXPECT_EQ(buffer[0], 7);  // untouched without a port
    link.openPort();
    link.port.arriveNow({1, 2, 3, 4});
    EXPECT_FALSE(rxData(link.state, nullptr, 1));
    link.port.failOn("waitingBytes");
    EXPECT_FALSE(rxData(link.state, buffer, 1));
    link.port.failing = {"read"};
    EXPECT_FALSE(rxData(link.state, buffer, 1));
    link.port.failing.clear();
    EXPECT_TRUE(rxData(link.state, buffer, 2));
    EXPECT_EQ(buffer[1], 2);
}

TEST(ClearRxData, DiscardsEverythingWaitingInRoundsOfTheDiscardBuffer) {
    FakeLink link;
    clearRxData(link.state);  // no port: nothing
    EXPECT_EQ(link.port.waitingQueries, 0);
    link.openPort();
    link.port.arriveNow(Bytes(3000, 0x33));
    link.port.arrive({0x44}, link.clock.elapsed + 5);  // not yet arrived
    clearRxData(link.state);
    ASSERT_EQ(link.port.incoming.size(), 1u);
    EXPECT_EQ(link.port.incoming.front().second, 0x44);
}

TEST(ClearRxData, StopsOnALineThatNeverFallsSilent) {
    FakeLink link;
    link.openPort();
    link.port.endlessInput = true;
    clearRxData(link.state);
    EXPECT_EQ(link.port.waitingQueries, static_cast<int>(kMaxDiscardRounds));
}

// ---- trace ----------------------------------------------------------------

struct TraceRecord {
    int32_t direction;
    Bytes bytes;
};

void SCAN_CALL record(void* context, int32_t direction, const uint8_t* bytes, uint32_t count) {
    static_cast<std::vector<TraceRecord>*>(context)->push_back({direction, Bytes(bytes, bytes + count)});
}

TEST(TraceHook, SeesEveryRunSentReceivedAndDiscarded) {
    FakeLink link;
    link.openPort();
    std::vector<TraceRecord> trace;
    setTraceHook(link.state, &record, &trace);

    link.port.writeChunk = 2;
    const Bytes out = {1, 2, 3};
    ASSERT_TRUE(txData(link.state, out.data(), 3));
    link.port.arriveNow({9, 8});
    uint8_t in[2];
    ASSERT_TRUE(rxData(link.state, in, 2));
    link.port.arriveNow({7});
    clearRxData(link.state);

    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].direction, TRACE_SENT);
    EXPECT_EQ(trace[0].bytes, (Bytes{1, 2}));
    EXPECT_EQ(trace[1].bytes, (Bytes{3}));
    EXPECT_EQ(trace[2].direction, TRACE_RECEIVED);
    EXPECT_EQ(trace[2].bytes, (Bytes{9, 8}));
    EXPECT_EQ(trace[3].direction, TRACE_DISCARDED);
    EXPECT_EQ(trace[3].bytes, (Bytes{7}));

    setTraceHook(link.state, nullptr, &trace);
    ASSERT_TRUE(txData(link.state, out.data(), 3));
    EXPECT_EQ(trace.size(), 4u);
}

}  // namespace
}  // namespace wirelane::testing
