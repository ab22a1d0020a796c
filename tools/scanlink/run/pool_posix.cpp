#include "run/pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "stop/stop.hpp"

namespace scanlink {

namespace {

// Lock-free, so that a signal handler and the input thread both count.
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool g_isWorker = false;
// In a worker: the read end of the pipe through which the parent passes on
// the first interruption. A signal would cut the library's waits on the
// port short, and so the transfer in progress with them.
int g_controlFd = -1;

// A pipe that each interruption writes a byte to, so that a thread can wait
// for one (waitForInterruption) instead of looking every so often. Made by
// the first wait (a run, whose workers are bound by the open-file limit,
// makes none).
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

void onInterrupt(int) {
    g_interrupts.fetch_add(1);
    wake();
}

// A worker's hard stop (the second interruption): the transfer in progress
// is cut, and the files the worker made go with it.
void onStop(int) {
    stop::removeTemporaries();
    ::_exit(130);
}

// The parent: Ctrl-C, SIGTERM and SIGHUP (a closed terminal) are counted
// and passed on. A worker that ends just as an interruption is passed on to
// it makes the write fail with EPIPE, never a SIGPIPE that ends the parent.
void installHandler() {
    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, nullptr);
    ::sigaction(SIGXFSZ, &sa, nullptr);  // a write past a file-size limit fails; it does not kill
}

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void installWorkerHandlers() {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onStop;
    ::sigaction(SIGTERM, &sa, nullptr);
    // A parent that went away is an interruption (its end of the control
    // pipe closes), not a reason to die in the middle of a transfer.
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::sigaction(SIGXFSZ, &sa, nullptr);
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

class PosixPool final : public WorkerPool {
public:
    ~PosixPool() override {
        for (auto& [fd, w] : workers_) {
            ::kill(w.pid, SIGTERM);
            ::close(fd);
            ::close(w.control);
            ::waitpid(w.pid, nullptr, 0);
        }
    }

    void start(int id, Work work, const std::vector<std::string>&) override {
        int fds[2];
        int control[2];
        if (::pipe(fds) != 0) throw systemError("cannot make a pipe");
        if (::pipe(control) != 0) {
            const std::runtime_error error = systemError("cannot make a pipe");
            ::close(fds[0]);
            ::close(fds[1]);
            throw error;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            const std::runtime_error error = systemError("cannot start a process");
            for (int fd : {fds[0], fds[1], control[0], control[1]}) ::close(fd);
            throw error;
        }
        if (pid == 0) {
            // The worker: its own process group, so that a Ctrl-C in the
            // terminal reaches it once, through the parent.
            ::setpgid(0, 0);
            ::close(fds[0]);
            ::close(control[1]);
            for (auto& [fd, w] : workers_) {
                ::close(fd);
                ::close(w.control);
            }
            g_isWorker = true;
            g_interrupts = 0;
            g_controlFd = control[0];
            installWorkerHandlers();
            std::mutex lock;
            const int out = fds[1];
            try {
                work([&](const std::string& line) {
                    std::lock_guard guard(lock);
                    writeAll(out, line + "\n");
                });
            } catch (...) {
            }
            ::close(out);
            ::_exit(0);
        }
        ::close(fds[1]);
        ::close(control[0]);
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(control[1], F_SETFD, FD_CLOEXEC);
        workers_[fds[0]] = {id, pid, control[1], 0, {}};
    }

    void poll(int ms, const std::function<void(int, const std::string&)>& onLine,
              const std::function<void(int)>& onExit, int alsoWaitFor) override {
        std::vector<pollfd> fds;
        for (auto& [fd, w] : workers_) fds.push_back({fd, POLLIN, 0});
        if (alsoWaitFor >= 0) fds.push_back({alsoWaitFor, POLLIN, 0});
        if (fds.empty()) {
            ::usleep(static_cast<useconds_t>(ms) * 1000);
            return;
        }
        if (::poll(fds.data(), fds.size(), ms) <= 0) return;
        for (const pollfd& p : fds) {
            if (p.revents == 0 || p.fd == alsoWaitFor) continue;
            Worker& w = workers_[p.fd];
            char buffer[4096];
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.pending.append(buffer, static_cast<size_t>(n));
                size_t eol;
                while ((eol = w.pending.find('\n')) != std::string::npos) {
                    const std::string line = w.pending.substr(0, eol);
                    w.pending.erase(0, eol + 1);
                    onLine(w.id, line);
                }
                continue;
            }
            // End of the pipe: the worker is done.
            ::close(p.fd);
            ::close(w.control);
            ::waitpid(w.pid, nullptr, 0);
            const int id = w.id;
            workers_.erase(p.fd);
            onExit(id);
        }
    }

    size_t running() const override { return workers_.size(); }

    void interrupt() override {
        for (auto& [fd, w] : workers_) pass(w);
    }

    void interrupt(int id) override {
        for (auto& [fd, w] : workers_)
            if (w.id == id) pass(w);
    }

private:
    struct Worker {
        int id;
        pid_t pid;
        int control;     // write end of the worker's control pipe
        int interrupts;  // passed on so far
        std::string pending;
    };
    std::map<int, Worker> workers_;

    static void pass(Worker& w) {
        if (w.interrupts++ == 0)
            writeAll(w.control, "x");
        else
            ::kill(w.pid, SIGTERM);
    }
};

}  // namespace

std::unique_ptr<WorkerPool> makeWorkerPool() { return std::make_unique<PosixPool>(); }

void catchInterrupts() { installHandler(); }

int runAsWorker(const WorkerPool::Work& work) {
    g_isWorker = true;
    g_interrupts = 0;
    g_controlFd = STDIN_FILENO;
    installWorkerHandlers();
    std::mutex lock;
    try {
        work([&](const std::string& line) {
            std::lock_guard guard(lock);
            writeAll(STDOUT_FILENO, line + "\n");
        });
    } catch (...) {
        return 1;
    }
    return 0;
}

void countInterruption() {
    g_interrupts.fetch_add(1);
    wake();
}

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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
                countInterruption();
                return;
            }
            g_interrupts.fetch_add(static_cast<int>(n));
            wake();
        }
    }).detach();
    for (int i = 0; i < 1000 && !waiting.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int interruptCount() {
    if (g_isWorker && g_interrupts == 0 && g_controlFd >= 0) {
        pollfd p{g_controlFd, POLLIN, 0};
        // A byte, or the parent gone (end of file): stop after this step.
        if (::poll(&p, 1, 0) > 0) g_interrupts = 1;
    }
    return g_interrupts;
}

}  // namespace scanlink
