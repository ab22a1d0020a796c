// Waits in a host process that runs a periodic timer (GUI toolkits,
// profilers and watchdogs do): every wait still ends at its time-out, with
// or without SA_RESTART on the handler.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "wirelane.h"

namespace {

std::atomic<int> ticks{0};
void onTick(int) { ticks.fetch_add(1, std::memory_order_relaxed); }

// A pseudo-terminal whose far end stays silent.
class SilentLine {
public:
    SilentLine() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name != nullptr) path_ = name;
    }
    ~SilentLine() {
        if (master_ >= 0) ::close(master_);
    }
    bool ready() const { return !path_.empty(); }
    std::u16string path() const { return std::u16string(path_.begin(), path_.end()); }

private:
    int master_ = -1;
    std::string path_;
};

// SIGALRM every 5 ms while it lives, caught by a handler with or without
// SA_RESTART. A watchdog stops the timer should a wait never end, so a
// fault shows as a failed check rather than a hung test.
class PeriodicTimer {
public:
    explicit PeriodicTimer(bool restart) {
        struct sigaction sa {};
        sa.sa_handler = &onTick;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        // The watchdog thread never takes the signal itself.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; })) {
                fired = true;
                arm(0);
            }
        });
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        ticks = 0;
        arm(5000);
    }
    ~PeriodicTimer() {
        arm(0);
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watchdog_.join();
        sigaction(SIGALRM, &old_, nullptr);
    }
    std::atomic<bool> fired{false};

private:
    static void arm(long microseconds) {
        itimerval t{};
        t.it_interval.tv_usec = microseconds;
        t.it_value.tv_usec = microseconds;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    struct sigaction old_ {};
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watchdog_;
};

TEST(PeriodicSignal, EveryWaitEndsAtItsTimeOut) {
    SilentLine line;
    ASSERT_TRUE(line.ready());
    const std::u16string path = line.path();
    SetPort(TextCreate(path.c_str(), -1), 115200, 8, 0, 0);
    ASSERT_TRUE(OpenPort());

    struct Case {
        const char* name;
        uint32_t timeout;
        std::function<bool()> wait;
    } cases[] = {
        {"RxData, 100 ms", 100, [] { uint8_t b[4]; return RxData(b, sizeof b); }},
        {"RxData, 500 ms", 500, [] { uint8_t b[1]; return RxData(b, 1); }},
        {"RxData of nothing, 100 ms", 100, [] { return RxData(nullptr, 0); }},
        {"Echo on a silent line", 100, [] { return Echo(); }},
        {"ReadPacket", 100, [] { return ReadPacket(0x82, 2); }},
    };
    for (const bool restart : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (restart ? ", SA_RESTART" : ", no SA_RESTART"));
            SetTimeOut(c.timeout);
            const auto start = std::chrono::steady_clock::now();
            bool result = true;
            bool fired = false;
            int seen = 0;
            {
                PeriodicTimer timer(restart);
                result = c.wait();
                seen = ticks.load();
                fired = timer.fired;
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_FALSE(result);
            EXPECT_FALSE(fired) << "the wait did not end until the timer stopped";
            EXPECT_GE(took, std::chrono::milliseconds(c.timeout) - std::chrono::milliseconds(1));
            EXPECT_GT(seen, 2);  // the signals did interrupt the wait
        }
    }
    ClosePort();
}

}  // namespace
