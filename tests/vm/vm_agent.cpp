// The guest's half of the virtual machine rig (tests/vm/rig.py): runs the
// commands the host sends over a virtio serial port and sends back what
// they printed and how they ended; and small tools for what a shell cannot
// do (the serial driver's flags, holding a port, a plain user, timing a
// hot-plug). Built static by the rig; runs as the guest's init's last step.
//
//   vm_agent serve                      the agent (JSON lines on the port named scan.rig)
//   vm_agent serial PORT [0|1]          prints the port's type and low-latency flag, sets the flag first
//   vm_agent hold PORT MS [excl]        holds the port open MS milliseconds (TIOCEXCL with excl)
//   vm_agent open PORT                  tries to open the port: "ok" or the errno name
//   vm_agent plugclock NODE MS [gone]   times NODE appearing (after it went, with gone) to the
//                                       first control and bulk-out transfers on USB (usbmon):
//                                       a program opening the port, and its first frame
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::string errnoName(int e) {
    const char* name = strerrorname_np(e);
    return name != nullptr ? name : std::to_string(e);
}

// ---- the agent ----

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outText;
    std::string errText;
    int status = 0;
    bool exited = false;
    Clock::time_point started;
    Clock::time_point ended;
};

struct Waiter {
    json request;
    std::string id;
    Clock::time_point deadline;
};

class Agent {
public:
    explicit Agent(int channel) : channel_(channel) {}

    void serve() {
        std::string pending;
        for (;;) {
            std::vector<pollfd> fds{{channel_, POLLIN, 0}};
            for (auto& [id, c] : children_) {
                if (c.out >= 0) fds.push_back({c.out, POLLIN, 0});
                if (c.err >= 0) fds.push_back({c.err, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            if ((fds[0].revents & POLLIN) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(channel_, buffer, sizeof buffer);
                if (n > 0) pending.append(buffer, static_cast<size_t>(n));
                size_t eol;
                while ((eol = pending.find('\n')) != std::string::npos) {
                    const std::string line = pending.substr(0, eol);
                    pending.erase(0, eol + 1);
                    json request = json::parse(line, nullptr, false);
                    if (request.is_discarded())
                        reply({{"ok", false}, {"error", "not JSON: " + line}});
                    else
                        handle(request);
                }
            }
            for (auto& [id, c] : children_) {
                drain(c.out, c.outText);
                drain(c.err, c.errText);
                if (!c.exited) {
                    int status = 0;
                    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                        c.exited = true;
                        c.status = status;
                        c.ended = Clock::now();
                    }
                }
            }
            answerWaiters();
        }
    }

private:
    void reply(const json& j) {
        const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(channel_, text.data() + done, text.size() - done);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                ::usleep(1000);
                continue;
            }
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    static void drain(int& fd, std::string& text) {
        if (fd < 0) return;
        for (;;) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            ::close(fd);
            fd = -1;
            return;
        }
    }

    void handle(const json& r) {
        const std::string op = r.value("op", "");
        const std::string id = r.value("id", "");
        if (op == "spawn" || op == "run") {
            if (children_.contains(id) && !children_[id].exited) {
                reply({{"ok", false}, {"error", "already running: " + id}});
                return;
            }
            std::string error;
            if (!spawn(id, r.value("cmd", ""), r.value("uid", -1), r.value("groups", std::vector<int>{}), error)) {
                reply({{"ok", false}, {"error", error}});
                return;
            }
            if (op == "spawn") {
                reply({{"ok", true}, {"pid", children_[id].pid}});
                return;
            }
        }
        if (op == "run" || op == "wait") {
            if (!children_.contains(id)) {
                reply({{"ok", false}, {"error", "no such child: " + id}});
                return;
            }
            waiters_.push_back({r, id, Clock::now() + std::chrono::milliseconds(r.value("timeout_ms", 60000))});
            return;
        }
        if (op == "signal") {
            auto c = children_.find(id);
            if (c == children_.end() || c->second.exited) {
                reply({{"ok", false}, {"error", "not running: " + id}});
                return;
            }
            ::kill(c->second.pid, r.value("signal", SIGTERM));
            reply({{"ok", true}});
            return;
        }
        if (op == "peek") {
            auto c = children_.find(id);
            if (c == children_.end()) {
                reply({{"ok", false}, {"error", "no such child: " + id}});
                return;
            }
            reply({{"ok", true}, {"out", c->second.outText}, {"err", c->second.errText}, {"exited", c->second.exited}});
            return;
        }
        if (op == "clock") {
            reply({{"ok", true}, {"us", monotonicUs()}});
            return;
        }
        reply({{"ok", false}, {"error", "unknown op: " + op}});
    }

    // `groups`: a plain user's supplementary groups ("dialout"), as a login
    // gives them.
    bool spawn(const std::string& id, const std::string& cmd, int uid, const std::vector<int>& groups, std::string& error) {
        std::vector<gid_t> gids(groups.begin(), groups.end());
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            error = "pipe: " + errnoName(errno);
            return false;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            error = "fork: " + errnoName(errno);
            return false;
        }
        if (pid == 0) {
            ::setsid();
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (uid >= 0) {
                // A plain user: its own group, and the supplementary ones given.
                if (::setgroups(gids.size(), gids.data()) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                    ::setuid(static_cast<uid_t>(uid)) != 0)
                    ::_exit(126);
            }
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        ::fcntl(err[0], F_SETFL, O_NONBLOCK);
        Child c;
        c.pid = pid;
        c.out = out[0];
        c.err = err[0];
        c.started = Clock::now();
        children_[id] = std::move(c);
        return true;
    }

    void answerWaiters() {
        for (auto w = waiters_.begin(); w != waiters_.end();) {
            Child& c = children_[w->id];
            const bool done = c.exited && c.out < 0 && c.err < 0;
            const bool late = Clock::now() >= w->deadline;
            if (!done && !late) {
                ++w;
                continue;
            }
            json j = {{"ok", true}, {"out", c.outText}, {"err", c.errText}, {"timed_out", !done}};
            if (done) {
                j["rc"] = WIFEXITED(c.status) ? WEXITSTATUS(c.status) : 128 + WTERMSIG(c.status);
                j["ms"] = std::chrono::duration<double, std::milli>(c.ended - c.started).count();
            } else if (w->request.value("kill_late", true)) {
                ::kill(c.pid, SIGKILL);
            }
            reply(j);
            w = waiters_.erase(w);
        }
    }

    int channel_;
    std::map<std::string, Child> children_;
    std::vector<Waiter> waiters_;
};

// The virtio port the host named scan.rig (no udev here to make the
// /dev/virtio-ports link).
std::string findChannel() {
    DIR* d = ::opendir("/sys/class/virtio-ports");
    if (d == nullptr) return {};
    std::string found;
    while (const dirent* e = ::readdir(d)) {
        std::ifstream name(std::string("/sys/class/virtio-ports/") + e->d_name + "/name");
        std::string text;
        std::getline(name, text);
        if (text == "scan.rig") found = std::string("/dev/") + e->d_name;
    }
    ::closedir(d);
    return found;
}

int serve() {
    std::string path;
    for (int i = 0; i < 500 && path.empty(); ++i) {
        path = findChannel();
        if (path.empty()) ::usleep(10000);
    }
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        if (!path.empty()) fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) ::usleep(10000);
    }
    if (fd < 0) {
        std::fprintf(stderr, "vm_agent: no virtio port scan.rig (%s)\n", path.c_str());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "vm_agent: serving on %s\n", path.c_str());
    Agent(fd).serve();
    return 0;
}

// ---- tools ----

int serialFlags(const char* port, int setLowLatency) {
    const int fd = ::open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("error=%s\n", errnoName(errno).c_str());
        return 1;
    }
    serial_struct s{};
    if (::ioctl(fd, TIOCGSERIAL, &s) != 0) {
        std::printf("error=%s\n", errnoName(errno).c_str());
        return 1;
    }
    if (setLowLatency >= 0) {
        if (setLowLatency != 0)
            s.flags |= ASYNC_LOW_LATENCY;
        else
            s.flags &= ~ASYNC_LOW_LATENCY;
        if (::ioctl(fd, TIOCSSERIAL, &s) != 0 || ::ioctl(fd, TIOCGSERIAL, &s) != 0) {
            std::printf("error=%s\n", errnoName(errno).c_str());
            return 1;
        }
    }
    std::printf("type=%d low_latency=%d\n", s.type, (s.flags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0);
    ::close(fd);
    return 0;
}

int hold(const char* port, int ms, bool exclusive) {
    const int fd = ::open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("error=%s\n", errnoName(errno).c_str());
        return 1;
    }
    if (exclusive && ::ioctl(fd, TIOCEXCL) != 0) {
        std::printf("error=%s\n", errnoName(errno).c_str());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    ::close(fd);
    return 0;
}

int tryOpen(const char* port) {
    const int fd = ::open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("%s\n", errnoName(errno).c_str());
        return 1;
    }
    std::printf("ok\n");
    ::close(fd);
    return 0;
}

// usbmon's text lines: "URB-TAG TIMESTAMP-US EVENT ADDRESS ...", the time
// stamp monotonic microseconds modulo 4096 s.
int plugClock(const char* node, int timeoutMs, bool gone) {
    const int mon = ::open("/sys/kernel/debug/usb/usbmon/0u", O_RDONLY | O_NONBLOCK);
    if (mon < 0) {
        std::printf("{\"error\":\"usbmon: %s\"}\n", errnoName(errno).c_str());
        return 1;
    }
    const int64_t deadline = monotonicUs() + int64_t{timeoutMs} * 1000;
    // The node's creation in devtmpfs, seen through inotify: no busy loop
    // that would take the guest's processor from what is being timed.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, "/dev", IN_CREATE | IN_DELETE) < 0) {
        std::printf("{\"error\":\"inotify: %s\"}\n", errnoName(errno).c_str());
        return 1;
    }
    struct stat st{};
    auto present = [&] { return ::stat(node, &st) == 0; };
    auto waitFor = [&](bool wanted) {
        while (present() != wanted) {
            if (monotonicUs() > deadline) return false;
            pollfd p[2] = {{watch, POLLIN, 0}, {mon, POLLIN, 0}};
            ::poll(p, 2, 100);
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
            // What usbmon holds before the node appears is dropped.
            char drop[65536];
            while (::read(mon, drop, sizeof drop) > 0) {
            }
        }
        return true;
    };
    if (gone && !waitFor(false)) {
        std::printf("{\"error\":\"the node never went\"}\n");
        return 1;
    }
    std::string lines;
    char buffer[65536];
    if (!waitFor(true)) {
        std::printf("{\"error\":\"the node never came\"}\n");
        return 1;
    }
    const int64_t appeared = monotonicUs();
    const int64_t appearedMod = appeared % (int64_t{4096} * 1000000);
    int64_t openedUs = -1;
    while (monotonicUs() < deadline) {
        pollfd p{mon, POLLIN, 0};
        ::poll(&p, 1, 20);
        const ssize_t n = ::read(mon, buffer, sizeof buffer);
        if (n <= 0) continue;
        lines.append(buffer, static_cast<size_t>(n));
        size_t eol;
        while ((eol = lines.find('\n')) != std::string::npos) {
            std::istringstream line(lines.substr(0, eol));
            lines.erase(0, eol + 1);
            std::string tag, event, address;
            int64_t stamp = 0;
            line >> tag >> stamp >> event >> address;
            if (event != "S") continue;
            int64_t after = stamp - appearedMod;
            if (after < -int64_t{2048} * 1000000) after += int64_t{4096} * 1000000;
            if (after < 0) continue;
            // The driver's first control request after the node appeared
            // comes from the open; the first bulk-out carries the first frame.
            if (address.rfind("Co:", 0) == 0 && openedUs < 0) openedUs = after;
            if (address.rfind("Bo:", 0) != 0) continue;
            std::printf("{\"node_to_open_ms\":%.1f,\"node_to_first_write_ms\":%.1f}\n",
                        openedUs < 0 ? -1.0 : openedUs / 1000.0, after / 1000.0);
            return 0;
        }
    }
    std::printf("{\"error\":\"nothing was written within %d ms of the node appearing\"}\n", timeoutMs);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "serve") return serve();
    if (mode == "serial" && argc >= 3) return serialFlags(argv[2], argc >= 4 ? std::atoi(argv[3]) : -1);
    if (mode == "hold" && argc >= 4) return hold(argv[2], std::atoi(argv[3]), argc >= 5 && std::strcmp(argv[4], "excl") == 0);
    if (mode == "open" && argc >= 3) return tryOpen(argv[2]);
    if (mode == "plugclock" && argc >= 4)
        return plugClock(argv[2], std::atoi(argv[3]), argc >= 5 && std::strcmp(argv[4], "gone") == 0);
    std::fprintf(stderr, "usage: vm_agent serve | serial PORT [0|1] | hold PORT MS [excl] | open PORT | "
                         "plugclock NODE MS [gone]\n");
    return 2;
}
