// Interruptions on Windows: the console's Ctrl-C, Ctrl-Break and closing
// arrive on a thread of their own; one lock-free counter counts them, and
// the thread reading standard input and code add to it. Each count also
// sets an event, so that a thread can wait for one (waitForInterruption)
// instead of looking every so often.

#include "stop/interrupts.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace scanlink {

namespace {

std::atomic<int> g_count{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A single command's and a worker's: the thread that does the transfers,
// held before a stop at once so that nothing more is sent or written.
HANDLE g_mainThread = nullptr;
PutRight g_putRight = nullptr;
PutRight g_hardStop = nullptr;

HANDLE wakeEvent() {
    static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

int count(int n) {
    const int now = g_count.fetch_add(n) + n;
    if (const HANDLE e = wakeEvent()) ::SetEvent(e);
    return now;
}

void holdMainThread() {
    if (g_mainThread == nullptr) {
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_mainThread, 0,
                          FALSE, DUPLICATE_SAME_ACCESS);
    }
}

[[noreturn]] void endNow() {
    std::fflush(stdout);
    ::TerminateProcess(::GetCurrentProcess(), 130);
    for (;;) ::Sleep(1000);
}

// The main thread is held first; what is put right is handed on (the
// stopped process's files are still open: see stop_win32.cpp).
[[noreturn]] void stopAtOnce() {
    if (g_mainThread != nullptr) ::SuspendThread(g_mainThread);
    sayAtOnce("scanlink: stopped at once\n");
    if (g_putRight != nullptr) g_putRight();
    endNow();
}

// A run's parent and the server: the C runtime's signals (a console Ctrl-C
// is SIGINT), set again after each.
void onCount(int signal) {
    count(1);
    std::signal(signal, onCount);
}

BOOL WINAPI onCommandEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (count(1) >= 2) stopAtOnce();
            sayAtOnce("scanlink: interrupted: the step in progress finishes, nothing more starts "
                "(interrupt again to stop at once)\n");
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process shortly after: no time to wait.
            count(2);
            stopAtOnce();
        default:
            return FALSE;
    }
}

// The parent passes interruptions on; the console's go to it alone.
BOOL WINAPI ignoreConsoleEvents(DWORD) { return TRUE; }

// In a worker: counts the bytes the parent sends on standard input. The
// second stops the worker at once: the main thread is held first, so that
// nothing more is sent or written, then the process ends without running
// anything of the main thread's. Its files are still open then (the
// libraries open them without sharing), so the parent removes them once
// the process is gone.
void readWorkerInterruptions() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        char byte = 0;
        DWORD got = 0;
        if (!::ReadFile(input, &byte, 1, &got, nullptr) || got == 0) {
            // The parent went away: nothing more starts.
            int none = 0;
            g_count.compare_exchange_strong(none, 1);
            return;
        }
        if (g_count.fetch_add(1) + 1 >= 2) {
            if (g_mainThread != nullptr) ::SuspendThread(g_mainThread);
            if (g_hardStop != nullptr) g_hardStop();
            ::TerminateProcess(::GetCurrentProcess(), 130);
            return;
        }
    }
}

}  // namespace

void sayAtOnce(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void catchInterrupts() {
    g_count = 0;
    std::signal(SIGINT, onCount);
    std::signal(SIGTERM, onCount);
}

void catchCommandInterrupts(PutRight putRight) {
    g_count = 0;
    g_putRight = putRight;
    holdMainThread();
    ::SetConsoleCtrlHandler(onCommandEvent, TRUE);
}

void catchWorkerInterrupts(int /*control: standard input*/, PutRight hardStop) {
    ::SetConsoleCtrlHandler(ignoreConsoleEvents, TRUE);
    g_count = 0;
    g_hardStop = hardStop;
    holdMainThread();
    std::thread(readWorkerInterruptions).detach();
}

int interruptCount() { return g_count.load(); }

void countInterruption() { count(1); }

int waitForInterruption(int seen, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (interruptCount() <= seen) {
        // Rounded up: the wait never ends before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const HANDLE e = wakeEvent();
        if (e == nullptr) {
            std::this_thread::sleep_for(left);
            break;
        }
        ::WaitForSingleObject(e, static_cast<DWORD>(std::min<int64_t>(left.count(), 60000)));
    }
    return interruptCount();
}

void countInterruptionsFromInput() {
    // Workers are programs started anew here, never forks: the thread may
    // start at any time.
    std::thread([] {
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            char bytes[64];
            DWORD got = 0;
            if (input == nullptr || input == INVALID_HANDLE_VALUE ||
                !::ReadFile(input, bytes, sizeof bytes, &got, nullptr) || got == 0) {
                count(1);
                return;
            }
            count(static_cast<int>(got));
        }
    }).detach();
}

}  // namespace scanlink
