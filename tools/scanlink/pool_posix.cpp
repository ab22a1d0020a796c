/*
 * Runs each worker as a forked child that writes its lines into a pipe of its own. The parent's
 * poll() reads the pipes, cuts the bytes into lines, and takes the end of a pipe as the end of its
 * worker, which it then reaps. Parent and children use the same signal handler: in the parent it
 * only counts, in a worker the second signal ends the process. The parent passes signals on
 * through interrupt().
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "pool.hpp"
#include "worker.hpp"

namespace scanlink {

namespace {

volatile sig_atomic_t g_interrupts = 0;
bool g_isWorker = false;

void onInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    if (g_isWorker && g_interrupts >= 2) {
        // A hard stop: the transfer in progress is cut, and no half-read PC
        // file stays behind.
        const char* scratch = currentScratchFile();
        // Only async-signal-safe calls are allowed here, hence unlink() and _exit() and no cleanup
        // by destructors. 130 is the shell's 128 + 2 for SIGINT.
        if (scratch[0] != 0) ::unlink(scratch);
        ::_exit(130);
    }
}

void installHandler() {
    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    // sa_flags stays 0, without SA_RESTART, so a signal can break off a blocking call with EINTR;
    // the read and write loops allow for that.
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// A pipe may take only part of the text, so the loop goes on from `done`. An error other than
// EINTR drops the rest without a report.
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
            ::waitpid(w.pid, nullptr, 0);
        }
    }

    void start(int id, Work work) override {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("cannot make a pipe for a worker");
        // Text still buffered at the fork would be copied into the child and could be printed
        // twice.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw std::runtime_error("cannot start a worker process");
        }
        if (pid == 0) {
            // The worker: its own process group, so that a Ctrl-C in the
            // terminal reaches it once, through the parent.
            ::setpgid(0, 0);
            ::close(fds[0]);
            // The child inherits the read ends of the workers started before it, which belong to
            // the parent alone.
            for (auto& [fd, w] : workers_) ::close(fd);
            g_isWorker = true;
            // Interruptions the parent counted before the fork must not bring this worker closer
            // to its hard stop.
            g_interrupts = 0;
            installHandler();
            // Keeps each line whole in the pipe when the work sends from several threads.
            std::mutex lock;
            const int out = fds[1];
            // An exception must not unwind into the child's copy of the parent's stack. It ends
            // the worker as a normal return does.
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
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        // The parent's copy of the write end is closed by now; while it stayed open, the pipe
        // would never report its end.
        workers_[fds[0]] = {id, pid, {}};
    }

    void poll(int ms, const std::function<void(int, const std::string&)>& onLine,
              const std::function<void(int)>& onExit) override {
        // A copy of the descriptors, so that workers_ can lose entries while the loop below runs.
        std::vector<pollfd> fds;
        for (auto& [fd, w] : workers_) fds.push_back({fd, POLLIN, 0});
        // With no workers the wait still takes `ms`, so a caller that polls in a loop does not
        // spin.
        if (fds.empty()) {
            ::usleep(static_cast<useconds_t>(ms) * 1000);
            return;
        }
        if (::poll(fds.data(), fds.size(), ms) <= 0) return;
        for (const pollfd& p : fds) {
            if (p.revents == 0) continue;
            Worker& w = workers_[p.fd];
            char buffer[4096];
            // One read for each ready worker per call, so a busy worker cannot hold up the others;
            // what remains is read next time.
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.pending.append(buffer, static_cast<size_t>(n));
                size_t eol;
                // A read may end in mid-line: "ab\ncd" and then "e\n" give the lines "ab" and
                // "cde".
                while ((eol = w.pending.find('\n')) != std::string::npos) {
                    const std::string line = w.pending.substr(0, eol);
                    w.pending.erase(0, eol + 1);
                    onLine(w.id, line);
                }
                continue;
            }
            // End of the pipe: the worker is done.
            ::close(p.fd);
            ::waitpid(w.pid, nullptr, 0);
            // Copied because erase() destroys the Worker that `w` refers to. running() no longer
            // counts it when onExit is called.
            const int id = w.id;
            workers_.erase(p.fd);
            onExit(id);
        }
    }

    size_t running() const override { return workers_.size(); }

    void interrupt() override {
        for (auto& [fd, w] : workers_) ::kill(w.pid, SIGINT);
    }

private:
    struct Worker {
        int id;
        pid_t pid;
        // What was read after the last newline, kept for the next read.
        std::string pending;
    };
    // Keyed by the read end of each worker's pipe.
    std::map<int, Worker> workers_;
};

}  // namespace

std::unique_ptr<WorkerPool> makeWorkerPool() { return std::make_unique<PosixPool>(); }

void catchInterrupts() { installHandler(); }

int interruptCount() { return g_interrupts; }

}  // namespace scanlink
