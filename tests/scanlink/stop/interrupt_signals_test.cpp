// What each signal does to the one count, in each way a process takes
// interruptions: a run's parent or the server, a single command, a run's
// worker. Each case runs in a forked child, whose handlers and count are
// its own; its exit code and standard error tell what happened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "stop/interrupts.hpp"

namespace {

using namespace std::chrono_literals;

struct Ended {
    int code = -1;  // the exit code, or -1 when a signal ended the child
    std::string err;
};

// Runs `body` in a forked child with its standard error on a pipe; the
// child's exit code is what `body` returns, unless it ends otherwise.
Ended inChild(const std::function<int()>& body) {
    int err[2];
    if (::pipe(err) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        ::_exit(body());
    }
    ::close(err[1]);
    Ended ended;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) ended.err.append(buffer, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
    return ended;
}

void sayPutRight() {
    const char text[] = "put right\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
}

constexpr const char* kNote =
    "scanlink: interrupted: the step in progress finishes, nothing more starts (interrupt again to stop at once)\n";

TEST(InterruptSignals, ARunsParentCountsEachOfTheThreeSignalsAndSurvivesBrokenPipesAndFileLimits) {
    const Ended e = inChild([] {
        scanlink::catchInterrupts();
        const int before = scanlink::interruptCount();
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::raise(s);
        return scanlink::interruptCount() - before;
    });
    EXPECT_EQ(e.code, 3) << e.err;
    EXPECT_EQ(e.err, "");  // counted without a word: the run says what it means
}

TEST(InterruptSignals, ASignalEndsAWaitAtOnce) {
    const Ended e = inChild([] {
        scanlink::catchInterrupts();
        const int before = scanlink::interruptCount();
        std::thread other([] {
            std::this_thread::sleep_for(50ms);
            ::kill(::getpid(), SIGINT);
        });
        const auto started = std::chrono::steady_clock::now();
        const int now = scanlink::waitForInterruption(before, 60s);
        const bool soon = std::chrono::steady_clock::now() - started < 30s;
        other.join();
        return now == before + 1 && soon ? 0 : 1;
    });
    EXPECT_EQ(e.code, 0) << e.err;
}

TEST(InterruptSignals, ACommandNotesTheFirstAndStopsAtOnceOnTheSecondAfterPuttingRight) {
    const Ended e = inChild([] {
        scanlink::catchCommandInterrupts(sayPutRight);
        ::raise(SIGINT);
        if (scanlink::interruptCount() != 1) return 1;
        ::raise(SIGPIPE);
        ::raise(SIGHUP);
        return 2;  // never reached: the second stops at once
    });
    EXPECT_EQ(e.code, 130) << e.err;
    EXPECT_EQ(e.err, std::string(kNote) + "scanlink: stopped at once\nput right\n");
}

pthread_t g_mainThread;

void sayWhichThreadPutsRight() {
    const char* text = pthread_equal(pthread_self(), g_mainThread) ? "put right on the main thread\n"
                                                                    : "put right on another thread\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

TEST(InterruptSignals, ACommandsInterruptionsLandingOnAnotherThreadStopTheMainOne) {
    const Ended e = inChild([] {
        g_mainThread = pthread_self();
        scanlink::catchCommandInterrupts(sayWhichThreadPutsRight);
        std::thread other([] {
            ::raise(SIGTERM);
            // Counted on the main thread before the second is sent.
            for (int i = 0; i < 10000 && scanlink::interruptCount() == 0; ++i) std::this_thread::sleep_for(1ms);
            ::raise(SIGINT);
            std::this_thread::sleep_for(60s);
        });
        other.join();
        return 1;
    });
    EXPECT_EQ(e.code, 130) << e.err;
    EXPECT_EQ(e.err, std::string(kNote) + "scanlink: stopped at once\nput right on the main thread\n");
}

TEST(InterruptSignals, AWorkerTakesItsInterruptionsFromItsParentAlone) {
    struct Case {
        const char* name;
        bool byte;         // the parent writes a byte
        bool parentGone;   // the parent's end closes
        int counted;
    };
    for (const Case& c : {Case{"nothing", false, false, 0}, Case{"a byte", true, false, 1},
                          Case{"the parent gone", false, true, 1}}) {
        SCOPED_TRACE(c.name);
        const Ended e = inChild([&c] {
            int control[2];
            if (::pipe(control) != 0) return 100;
            // A count inherited from the parent starts again from 0.
            scanlink::countInterruption();
            scanlink::catchWorkerInterrupts(control[0], sayPutRight);
            // The terminal's interruptions are the parent's to pass on.
            ::raise(SIGINT);
            ::raise(SIGHUP);
            ::raise(SIGPIPE);
            if (c.byte && ::write(control[1], "x", 1) != 1) return 101;
            if (c.parentGone) ::close(control[1]);
            return scanlink::interruptCount();
        });
        EXPECT_EQ(e.code, c.counted) << e.err;
        EXPECT_EQ(e.err, "");
    }
}

TEST(InterruptSignals, AWorkersHardStopIsSigtermAfterItsPutRight) {
    const Ended e = inChild([] {
        int control[2];
        if (::pipe(control) != 0) return 100;
        scanlink::catchWorkerInterrupts(control[0], sayPutRight);
        ::raise(SIGTERM);
        return 1;
    });
    EXPECT_EQ(e.code, 130) << e.err;
    EXPECT_EQ(e.err, "put right\n");
}

}  // namespace
