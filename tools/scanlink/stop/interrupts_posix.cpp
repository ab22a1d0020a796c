// Interruptions on POSIX: SIGINT, SIGTERM and SIGHUP, counted by one
// lock-free counter that the signal handlers, the thread reading standard
// input and code all add to. Each count also writes a byte to a pipe, so
// that a thread can wait for one (waitForInterruption) instead of looking
// every so often.

#include "stop/interrupts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace scanlink {

namespace {

// Lock-free, so that a signal handler and the input thread both count.
std::atomic<int> g_count{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A single command's: the thread that does the transfers, which a stop at
// once must find standing still, and what it puts right.
pthread_t g_main;
PutRight g_putRight = nullptr;
// In a terminal the notes start on a clean line, in place of a progress bar
// being drawn there (which is drawn again below them).
bool g_terminal = false;

// A worker's: the read end of the pipe through which the parent passes on
// the first interruption (-1 in any other process), and its hard stop.
int g_controlFd = -1;
PutRight g_hardStop = nullptr;

// The wake pipe. Made by the first wait (a run, whose workers are bound by
// the open-file limit, makes none).
std::atomic<int> g_wakeRead{-1};
std::atomic<int> g_wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void wake() {
    const int fd = g_wakeWrite.load();
    if (fd < 0) return;
    const int saved = errno;
    const char byte = 'x';
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // full: a wake is pending anyway
    errno = saved;
}

int count(int n) {
    const int now = g_count.fetch_add(n) + n;
    wake();
    return now;
}

void onCount(int) { count(1); }

[[noreturn]] void stopAtOnce() {
    if (g_terminal) sayAtOnce("\r\033[K");
    sayAtOnce("scanlink: stopped at once\n");
    if (g_putRight != nullptr) g_putRight();
    ::_exit(130);
}

void onCommandInterrupt(int signal) {
    const int savedErrno = errno;
    if (!pthread_equal(pthread_self(), g_main)) {
        // The main thread does the transfers: it is the one to stop.
        ::pthread_kill(g_main, signal);
        errno = savedErrno;
        return;
    }
    if (count(1) >= 2) stopAtOnce();
    if (g_terminal) sayAtOnce("\r\033[K");
    sayAtOnce("scanlink: interrupted: the step in progress finishes, nothing more starts "
        "(interrupt again to stop at once)\n");
    errno = savedErrno;
}

// A worker's hard stop (the second interruption): the transfer in progress
// is cut, and the files the worker made go with it.
void onHardStop(int) {
    if (g_hardStop != nullptr) g_hardStop();
    ::_exit(130);
}

void handle(int signal, void (*handler)(int), int flags, const sigset_t& mask) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sa.sa_mask = mask;
    ::sigaction(signal, &sa, nullptr);
}

sigset_t emptyMask() {
    sigset_t mask;
    sigemptyset(&mask);
    return mask;
}

// A broken pipe never kills the process (a worker that ends just as an
// interruption is passed on to it makes the write fail with EPIPE), and a
// file that may grow no more (a file-size limit) fails the write that would
// grow it, which is reported, instead of killing the program between a
// transfer and its record.
void ignoreBrokenPipesAndFileLimits() {
    handle(SIGPIPE, SIG_IGN, 0, emptyMask());
    handle(SIGXFSZ, SIG_IGN, 0, emptyMask());
}

}  // namespace

void sayAtOnce(std::string_view text) {
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += n;
        left -= static_cast<size_t>(n);
    }
}

void catchInterrupts() {
    g_count = 0;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) handle(s, onCount, 0, emptyMask());
    ignoreBrokenPipesAndFileLimits();
}

void catchCommandInterrupts(PutRight putRight) {
    g_count = 0;
    g_main = pthread_self();
    g_putRight = putRight;
    g_terminal = ::isatty(STDERR_FILENO) == 1;
    sigset_t mask = emptyMask();
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) handle(s, onCommandInterrupt, SA_RESTART, mask);
    ignoreBrokenPipesAndFileLimits();
}

void catchWorkerInterrupts(int control, PutRight hardStop) {
    g_count = 0;
    g_controlFd = control;
    g_hardStop = hardStop;
    handle(SIGINT, SIG_IGN, 0, emptyMask());
    handle(SIGTERM, onHardStop, 0, emptyMask());
    // A parent that went away is an interruption (its end of the control
    // pipe closes), not a reason to die in the middle of a transfer.
    handle(SIGHUP, SIG_IGN, 0, emptyMask());
    ignoreBrokenPipesAndFileLimits();
}

int interruptCount() {
    if (g_controlFd >= 0 && g_count == 0) {
        pollfd p{g_controlFd, POLLIN, 0};
        // A byte, or the parent gone (end of file): stop after this step.
        if (::poll(&p, 1, 0) > 0) g_count = 1;
    }
    return g_count;
}

void countInterruption() { count(1); }

int waitForInterruption(int seen, std::chrono::milliseconds timeout) {
    static std::once_flag made;
    std::call_once(made, [] {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
        g_wakeRead = fds[0];
        g_wakeWrite = fds[1];
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (interruptCount() <= seen) {
        // Rounded up: the wait never ends before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Without the pipe, look again every 200 ms.
        const int fd = g_wakeRead.load();
        pollfd p{fd, POLLIN, 0};
        const int ms = static_cast<int>(std::min<int64_t>(left.count(), fd < 0 ? 200 : 60000));
        if (::poll(fd < 0 ? nullptr : &p, fd < 0 ? 0 : 1, ms) > 0) {
            char bytes[64];
            while (::read(fd, bytes, sizeof bytes) > 0) {
            }
        }
    }
    return interruptCount();
}

void countInterruptionsFromInput() {
    static std::atomic<bool> waiting{false};
    std::thread([] {
        // While it waits it is in read() and holds no lock, so a worker
        // forked meanwhile inherits nothing half-held; it only counts.
        char bytes[64];
        waiting = true;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                count(1);
                return;
            }
            count(static_cast<int>(n));
        }
    }).detach();
    for (int i = 0; i < 1000 && !waiting.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace scanlink
