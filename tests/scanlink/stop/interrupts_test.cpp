// The process's one count of interruptions, and the waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stop/interrupts.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The count belongs to the process and only grows: each test starts from
// what it finds.
TEST(Interrupts, EachCountedInterruptionAddsOne) {
    const int before = scanlink::interruptCount();
    scanlink::countInterruption();
    EXPECT_EQ(scanlink::interruptCount(), before + 1);
    scanlink::countInterruption();
    scanlink::countInterruption();
    EXPECT_EQ(scanlink::interruptCount(), before + 3);
}

TEST(Interrupts, AWaitForACountAlreadyPassedReturnsAtOnce) {
    const int before = scanlink::interruptCount();
    scanlink::countInterruption();
    const auto started = Clock::now();
    EXPECT_EQ(scanlink::waitForInterruption(before, 60s), before + 1);
    EXPECT_LT(Clock::now() - started, 30s);
}

TEST(Interrupts, AWaitEndsWhenAnotherThreadCountsAnInterruption) {
    const int before = scanlink::interruptCount();
    std::thread other([] {
        std::this_thread::sleep_for(50ms);
        scanlink::countInterruption();
    });
    const auto started = Clock::now();
    const int now = scanlink::waitForInterruption(before, 60s);
    const auto waited = Clock::now() - started;
    other.join();
    EXPECT_EQ(now, before + 1);
    // Woken by the count, not by the end of the minute.
    EXPECT_LT(waited, 30s);
}

TEST(Interrupts, AWaitWithoutAnInterruptionEndsAtItsDeadline) {
    const int before = scanlink::interruptCount();
    const auto started = Clock::now();
    EXPECT_EQ(scanlink::waitForInterruption(before, 100ms), before);
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 30s);
}

TEST(Interrupts, AWaitForALaterCountIsNotEndedByAnEarlierOne) {
    const int before = scanlink::interruptCount();
    scanlink::countInterruption();
    // Waiting past the one just counted: it does not end the wait.
    EXPECT_EQ(scanlink::waitForInterruption(before + 1, 100ms), before + 1);
}

}  // namespace
