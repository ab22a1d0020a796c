// A child started with posix_spawn: nothing of this process runs between
// the fork and the exec, so other threads' locks cannot be left held. The
// pipes are close-on-exec here, so that a child started meanwhile by
// another thread holds none of this child's ends.

#include "sys/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace scanlink {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose ends are both close-on-exec and above the standard
// descriptors (a process that closed its standard input would get 0 for a
// new pipe, which the child's dup2 onto 0 would then keep close-on-exec).
bool makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        ::close(fds[i]);
        fds[i] = moved;
    }
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    closeFd(fds[0]);
    closeFd(fds[1]);
    return false;
}

int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, int out, int in) : pid_(pid), out_(out), in_(in) {}

    ~PosixChild() override {
        kill();
        closeFd(out_);
        {
            std::lock_guard guard(inLock_);
            closeFd(in_);
        }
        std::lock_guard guard(stateLock_);
        if (collected_) return;
        // Killed, and still not gone after kill's wait (a process stuck in
        // the kernel, in a driver's call): a thread of its own collects it
        // whenever it goes, so that no zombie is left.
        const pid_t pid = pid_;
        try {
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (...) {
        }
    }

    Read readLine(std::string& line, std::chrono::milliseconds timeout) override {
        std::lock_guard guard(readLock_);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (takeLine(pending_, ended_, line)) return Read::Line;
            if (ended_) return Read::End;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                ended_ = true;
                continue;
            }
            if (ready == 0) {
                if (Clock::now() >= deadline) return Read::Timeout;
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0)
                ended_ = true;
            else
                pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    bool write(std::string_view bytes) override {
        std::lock_guard guard(inLock_);
        if (in_ < 0) return false;
        // A child that no longer reads gives EPIPE here, never a SIGPIPE
        // that would end this process: the signal is held for this thread,
        // and one that the write raised is taken back before it is let go.
        sigset_t pipeSignal;
        sigset_t old;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
        sigset_t pendingBefore;
        sigpending(&pendingBefore);
        const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE) == 1;
        bool ok = true;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                if (errno == EPIPE && !alreadyPending) {
                    const timespec none{0, 0};
                    while (::sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
                    }
                }
                break;
            }
            done += static_cast<size_t>(n);
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return ok;
    }

    void closeInput() override {
        std::lock_guard guard(inLock_);
        closeFd(in_);
    }

    std::optional<int> wait(std::chrono::milliseconds timeout) override {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard guard(stateLock_);
                if (collected_) return code_;
                int status = 0;
                const pid_t got = ::waitpid(pid_, &status, WNOHANG);
                if (got == pid_) {
                    collect(exitCode(status));
                    return code_;
                }
                if (got < 0 && errno != EINTR) {
                    // Collected elsewhere (SIGCHLD ignored): ended, code unknown.
                    collect(-1);
                    return code_;
                }
            }
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
        }
    }

    void kill() override {
        {
            std::lock_guard guard(stateLock_);
            if (collected_) return;
            // Not yet collected: the id is still the child's.
            ::kill(pid_, SIGKILL);
        }
        wait(kKillWait);
    }

    long pid() const override { return static_cast<long>(pid_); }

private:
    // How long kill waits for the killed child to go.
    static constexpr std::chrono::milliseconds kKillWait{10000};

    // With stateLock_ held: the child is gone, and its id may be another's.
    void collect(int code) {
        collected_ = true;
        code_ = code;
    }

    const pid_t pid_;
    std::mutex readLock_;
    int out_;
    std::string pending_;
    bool ended_ = false;
    std::mutex inLock_;
    int in_;
    std::mutex stateLock_;
    bool collected_ = false;
    int code_ = -1;
};

}  // namespace

std::filesystem::path ownProgramPath() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find this program's own path: " + ec.message());
    return path;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (!makePipe(out)) throw systemError("cannot make a pipe", errno);
    if (!makePipe(in)) {
        const int error = errno;
        closeFd(out[0]);
        closeFd(out[1]);
        throw systemError("cannot make a pipe", error);
    }
    auto closeAll = [&] {
        for (int* fd : {&out[0], &out[1], &in[0], &in[1]}) closeFd(*fd);
    };

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Its own process group; no signal held; the signals it should die of,
    // or catch, as a program started from a shell has them.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<std::string> words;
    words.push_back(program.string());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        closeAll();
        throw systemError("cannot start " + program.string(), error);
    }
    closeFd(out[1]);
    closeFd(in[0]);
    const int readEnd = std::exchange(out[0], -1);
    const int writeEnd = std::exchange(in[1], -1);
    return std::unique_ptr<ChildProcess>(new PosixChild(pid, readEnd, writeEnd));
}

}  // namespace scanlink
