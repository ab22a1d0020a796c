// Workers on POSIX: forks of this process, each in a process group of its
// own, its lines on a pipe to the parent and its interruptions on another
// (the first a byte, the hard stop SIGTERM).

#include "run/pool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <mutex>
#include <vector>

#include "stop/stop.hpp"

namespace scanlink {

namespace {

// Reads errno, so it has to be called before anything else that may change it.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Carries on after a partial write or a signal; on another error it gives up without telling the
// caller.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Workers are keyed by the read end of their line pipe, which takes poll straight from a ready
// descriptor to its worker. An entry is added by start in the parent and removed by poll at the
// end of the pipe.
class PosixPool final : public WorkerPool {
public:
    // Closes the pipe ends before waiting, so that a worker writing to a full pipe is not left
    // blocked while the parent waits for it.
    ~PosixPool() override {
        for (auto& [fd, w] : workers_) {
            ::kill(w.pid, SIGTERM);
            ::close(fd);
            ::close(w.control);
            ::waitpid(w.pid, nullptr, 0);
        }
    }

    // Both pipes exist before the fork, so each side inherits them and closes the ends it does not
    // use. The arguments go unused: the forked copy already has `work` in memory.
    void start(int id, Work work, const std::vector<std::string>&) override {
        int fds[2];
        int control[2];
        if (::pipe(fds) != 0) throw systemError("cannot make a pipe");
        if (::pipe(control) != 0) {
            // Built before the closes, which could overwrite errno.
            const std::runtime_error error = systemError("cannot make a pipe");
            ::close(fds[0]);
            ::close(fds[1]);
            throw error;
        }
        // Text still buffered would be copied into the child and could be printed twice.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            const std::runtime_error error = systemError("cannot start a process");
            for (int fd : {fds[0], fds[1], control[0], control[1]}) ::close(fd);
            throw error;
        }
        // The child never returns from this block: it ends in _exit, so the caller's code, exit
        // handlers and static destructors do not run a second time in it.
        if (pid == 0) {
            // The worker: its own process group, so that a Ctrl-C in the
            // terminal reaches it once, through the parent.
            ::setpgid(0, 0);
            ::close(fds[0]);
            ::close(control[1]);
            // The fork also copied the parent's ends of earlier workers' pipes. Kept open here, a
            // control pipe would not reach its end when the parent goes away.
            for (auto& [fd, w] : workers_) {
                ::close(fd);
                ::close(w.control);
            }
            catchWorkerInterrupts(control[0], stop::removeTemporaries);
            std::mutex lock;
            const int out = fds[1];
            try {
                work([&](const std::string& line) {
                    // Keeps lines whole and apart if the work sends from several threads.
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
        // Walks the snapshot, not workers_, so erasing an entry below does not disturb the loop.
        for (const pollfd& p : fds) {
            // The extra descriptor only ends the wait; its data is left for the caller.
            if (p.revents == 0 || p.fd == alsoWaitFor) continue;
            Worker& w = workers_[p.fd];
            char buffer[4096];
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // One read per ready worker and call. What is left is delivered by later calls, and
            // the end of the pipe shows only after all data, so onExit follows the last line.
            if (n > 0) {
                w.pending.append(buffer, static_cast<size_t>(n));
                size_t eol;
                // With "ab\ncd" pending, "ab" is handed on and "cd" waits for the rest of its
                // line.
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
            // Copied because the erase destroys w. The entry goes before onExit is called, so
            // running() no longer counts this worker there.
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

    // The first call writes a byte to the control pipe; each later one sends SIGTERM.
    static void pass(Worker& w) {
        if (w.interrupts++ == 0)
            writeAll(w.control, "x");
        else
            ::kill(w.pid, SIGTERM);
    }
};

}  // namespace

std::unique_ptr<WorkerPool> makeWorkerPool() { return std::make_unique<PosixPool>(); }

// Does what the forked child does, but over standard input and output, and work that throws gives
// exit code 1.
int runAsWorker(const WorkerPool::Work& work) {
    catchWorkerInterrupts(STDIN_FILENO, stop::removeTemporaries);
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

}  // namespace scanlink
