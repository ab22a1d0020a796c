// The station page against the command line: one job (a program download to
// 8 emulated Q580s at a simulated 115200 baud) run through `scanlink ui`
// (POST /api/station/start, until the `run` event that says "ended" on the
// page's event stream) and through `scanlink run` directly (the process's
// time), alternately, in one run; and the ui server's own CPU time while it
// is idle. Prints figures only.
//
//   ui_bench          8 scanners, 3 runs of each way (a few minutes)
//   ui_bench N R      N scanners, R runs of each way
//
// With --browser, the browser's side instead: a run on 32 scanners (or N)
// through `scanlink ui` with headless Chromium's page open on the Station
// page at 1920 x 1080 (driven by ui_browser.py beside this file, through
// Selenium), the processor time of Chromium's process tree during the run
// (from /proc) as a share of a core, and how many of the tiles lie wholly
// inside the page area once the run has ended. With a second folder, the
// same first with the scanlink of that folder (another build's bin folder,
// with its libraries: the pages it embeds), side by side.
//
//   ui_bench --browser [N] [OTHER_BIN_DIR]
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRunDeadline = 10min;
const char* const kJobName = "q580.toml";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One run's figures, either way.
struct Round {
    double seconds = 0;
    bool ok = false;
    int scanners = 0;  // results with ok
    int retried = 0;   // steps that needed more than one try
    double own = 0;    // the run's own time, from its summary line
    double cpu = 0;    // scanlink run and its workers
    double uiCpu = -1; // the ui server itself (its threads, not its run); -1: not measured
};

// Counts a run's per-port results (as `scanlink run --json` writes them).
void countResult(const json& r, Round& round) {
    if (!r.is_object()) return;
    if (r.contains("summary")) {
        round.own = r.value("seconds", 0.0);
        return;
    }
    if (r.value("ok", false))
        ++round.scanners;
    else
        std::printf("    %s failed: %s\n", r.value("port", "?").c_str(), r.value("error", "?").c_str());
    for (const json& st : r.value("steps", json::array()))
        if (st.value("tries", 1) > 1) ++round.retried;
}

// The user + system time a process used so far, from /proc/PID/stat: its
// own, and its children's that it waited for.
struct Cpu {
    double own = 0;
    double children = 0;
};
std::optional<Cpu> processCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // After the name: field 3 (state) first; utime, stime, cutime and
    // cstime are 14 to 17.
    if (f.size() < 15) return std::nullopt;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return Cpu{(std::stod(f[11]) + std::stod(f[12])) / ticks, (std::stod(f[13]) + std::stod(f[14])) / ticks};
}

// The server's `run` events as a page sees them, each with when it came.
class RunEvents {
public:
    RunEvents(const std::string& host, int port, const std::string& authorization) : client_(host, port) {
        client_.set_connection_timeout(5, 0);
        client_.set_read_timeout(60, 0);  // the server says something every 15 s
        thread_ = std::thread([this, authorization] {
            const httplib::Headers headers = {{"Authorization", authorization}, {"Accept", "text/event-stream"}};
            client_.Get("/api/events", headers, [this](const char* data, size_t size) {
                take(std::string(data, size));
                return !closing_;
            });
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~RunEvents() {
        closing_ = true;
        client_.stop();
        thread_.join();
    }
    RunEvents(const RunEvents&) = delete;
    RunEvents& operator=(const RunEvents&) = delete;

    size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The first event from the `from`th on whose state is `state`, with
    // when it came; nothing after `deadline` or when the stream ended.
    std::optional<std::pair<Clock::time_point, json>> await(size_t from, const std::string& state,
                                                            Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        std::optional<std::pair<Clock::time_point, json>> found;
        changed_.wait_until(lock, deadline, [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].second.value("state", "") == state) {
                    found = events_[i];
                    return true;
                }
            return ended_;
        });
        return found;
    }

private:
    // Server-Sent Events: blocks ended by an empty line, each an `event:`
    // line and a `data:` line.
    void take(const std::string& bytes) {
        const auto now = Clock::now();
        buffer_ += bytes;
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
            const std::string block = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            std::string name;
            std::string data;
            std::istringstream lines(block);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) data = line.substr(6);
            }
            if (name != "run") continue;
            json j = json::parse(data, nullptr, false);
            if (!j.is_object()) continue;
            std::lock_guard lock(mutex_);
            events_.emplace_back(now, std::move(j));
            changed_.notify_all();
        }
    }

    httplib::Client client_;
    std::thread thread_;
    std::atomic<bool> closing_{false};
    std::string buffer_;  // the reading thread's alone
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Clock::time_point, json>> events_;
    bool ended_ = false;
};

using bench::awaitAddress;
using bench::UiServer;

Round throughUi(const UiServer& ui, RunEvents& events, const std::vector<std::string>& ports) {
    Round round;
    httplib::Client client("127.0.0.1", ui.port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    const httplib::Headers headers = {{"Authorization", "Bearer " + ui.token}, {"X-Scanlink", "1"}};
    const std::string body = json{{"job", kJobName}, {"ports", ports}}.dump();
    const size_t from = events.count();
    const auto cpuBefore = processCpu(ui.pid);
    const auto start = Clock::now();
    const auto res = client.Post("/api/station/start", headers, body, "application/json");
    if (!res || res->status != 200) {
        const std::string why = res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error());
        std::printf("    POST /api/station/start: %s\n", why.c_str());
        return round;
    }
    const auto ended = events.await(from, "ended", start + kRunDeadline);
    if (!ended) {
        std::printf("    no `run` event with state \"ended\" within %lld minutes\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(kRunDeadline).count()));
        return round;
    }
    round.seconds = std::chrono::duration<double>(ended->first - start).count();
    if (const auto cpuAfter = processCpu(ui.pid); cpuBefore && cpuAfter) {
        round.uiCpu = cpuAfter->own - cpuBefore->own;
        round.cpu = cpuAfter->children - cpuBefore->children;
    }
    for (const json& r : ended->second.value("summary", json::array())) countResult(r, round);
    round.ok = ended->second.value("exit_code", -1) == 0;
    // The run's own summary line (its time) as the server kept it.
    if (const auto lines = client.Get("/api/station/summary.jsonl", headers); lines && lines->status == 200) {
        std::istringstream in(lines->body);
        for (std::string line; std::getline(in, line);) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("summary")) round.own = j.value("seconds", 0.0);
        }
    }
    return round;
}

Round throughRun(const fs::path& dir, const fs::path& job, const std::vector<std::string>& ports) {
    Round round;
    const fs::path out = dir / "run.out";
    std::vector<std::string> words = {bench::program("scanlink"), "--no-history", "run", job.string(), "--json"};
    for (const std::string& p : ports) words.insert(words.end(), {"--port", p});
    const auto start = Clock::now();
    const pid_t pid = bench::spawn(words, out);
    const auto waited = bench::waitFor(pid, start + kRunDeadline);
    round.seconds = secondsSince(start);
    if (!waited) {
        std::printf("    scanlink run did not end in time\n");
        bench::stop(pid, SIGKILL);
        return round;
    }
    round.cpu = waited->cpu;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) countResult(json::parse(line, nullptr, false), round);
    round.ok = WIFEXITED(waited->status) && WEXITSTATUS(waited->status) == 0;
    return round;
}

void print(const std::string& what, const Round& r) {
    char uiCpu[64] = "";
    if (r.uiCpu >= 0) std::snprintf(uiCpu, sizeof uiCpu, ", ui server %.2f s", r.uiCpu);
    std::string notes = std::to_string(r.scanners) + " scanner(s) passed";
    if (r.retried > 0) notes += ", " + std::to_string(r.retried) + " step(s) retried";
    if (!r.ok) notes += ", run FAILED";
    std::printf("  %-7s %7.3f s; the run's own %7.3f s, around it %6.3f s; CPU: run %.2f s%s  (%s)\n",
                (what + ":").c_str(), r.seconds, r.own, r.seconds - r.own, r.cpu, uiCpu, notes.c_str());
    std::fflush(stdout);
}

// The server's CPU time over 5 s in which it has nothing to do.
void printIdle(pid_t pid, const char* what) {
    const auto before = processCpu(pid);
    std::this_thread::sleep_for(5s);
    const auto after = processCpu(pid);
    if (!before || !after) {
        std::printf("  ui server idle (%s): cannot read /proc/%d/stat\n", what, static_cast<int>(pid));
        return;
    }
    std::printf("  ui server idle for 5 s (%s): CPU %.3f s (user + system; the clock counts %ld ticks a second)\n",
                what, after->own - before->own, ::sysconf(_SC_CLK_TCK));
}

// ---- The browser's side ----------------------------------------------------------

// The user + system time of `root`'s process tree below it (the processes
// whose parents lead to it, not itself), with what each had waited for of
// its own children that ended.
double treeCpu(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, double> cpu;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 > text.size()) continue;
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        if (f.size() < 15) continue;
        const pid_t pid = std::atoi(name.c_str());
        parents[pid] = std::atoi(f[1].c_str());
        cpu[pid] = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / ticks;
    }
    double sum = 0;
    for (const auto& [pid, seconds] : cpu) {
        // Within the tree when a parent up the chain is `root`.
        pid_t up = pid;
        for (int depth = 0; depth < 64 && up > 1 && up != root; ++depth) {
            const auto it = parents.find(up);
            up = it == parents.end() ? 0 : it->second;
        }
        if (up == root && pid != root) sum += seconds;
    }
    return sum;
}

// ui_browser.py: its commands on a pipe, its answers a line each in a file.
class BrowserDriver {
public:
    BrowserDriver(const std::string& url, const fs::path& out) : out_(out) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            ::close(fds[0]);
            ::close(fds[1]);
            if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
                ::_exit(127);
            std::vector<std::string> words = {UI_BENCH_PYTHON, UI_BENCH_DRIVER, url, "1920", "1080"};
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        in_ = fds[1];
    }
    ~BrowserDriver() {
        say("quit");
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0 && !bench::waitFor(pid_, Clock::now() + 20s)) bench::stop(pid_, SIGTERM);
    }
    BrowserDriver(const BrowserDriver&) = delete;
    BrowserDriver& operator=(const BrowserDriver&) = delete;

    // The chromedriver's process (the browser's tree below it) once the
    // page is up; nothing when it did not come up in time.
    std::optional<pid_t> awaitReady() {
        const auto line = awaitLine(0, Clock::now() + 90s);
        if (!line || line->rfind("ready ", 0) != 0) {
            std::printf("    the browser did not open the page: %s\n", line ? line->c_str() : "(nothing said)");
            return std::nullopt;
        }
        return static_cast<pid_t>(std::atoi(line->c_str() + 6));
    }
    // The tiles' boxes against the page area.
    json layout() {
        say("layout");
        const auto line = awaitLine(1, Clock::now() + 30s);
        return line ? json::parse(*line, nullptr, false) : json();
    }

private:
    void say(const std::string& word) {
        if (in_ < 0) return;
        const std::string line = word + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::close(in_);
            in_ = -1;
        }
    }
    // The `n`th line of the answers (from 0), once it is whole.
    std::optional<std::string> awaitLine(size_t n, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            std::ifstream in(out_);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<std::string> lines;
            for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
                lines.push_back(text.substr(start, nl - start));
            if (lines.size() > n) return lines[n];
            if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    fs::path out_;
    pid_t pid_ = -1;
    int in_ = -1;
};

// One run of `ports` through the ui server of `bin` with the browser's
// page open on it; prints its figures.
bool browserRound(const std::string& what, const fs::path& bin, const fs::path& dir, const fs::path& jobs,
                  bench::Emulators& emulators, const std::vector<std::string>& ports) {
    UiServer ui;
    std::vector<std::string> words = {(bin / "scanlink").string(), "--no-history", "ui", "--no-browser", "--jobs",
                                      jobs.string()};
    for (const std::string& p : ports) words.insert(words.end(), {"--port", p});
    // Files of each round's own: a file of the round before is not read as this one's.
    ui.pid = bench::spawn(words, dir / ("ui-" + what + ".out"));
    if (!awaitAddress(dir / ("ui-" + what + ".out"), ui)) {
        std::printf("  %s: scanlink ui did not print its address within 20 s\n", what.c_str());
        return false;
    }
    RunEvents events("127.0.0.1", ui.port, "Bearer " + ui.token);
    if (!events.await(0, "idle", Clock::now() + 10s)) {
        std::printf("  %s: no event stream from scanlink ui\n", what.c_str());
        return false;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ui.port) + "/?token=" + ui.token;
    BrowserDriver browser(url, dir / ("browser-" + what + ".out"));
    const auto root = browser.awaitReady();
    if (!root) return false;
    std::this_thread::sleep_for(2s);  // the page drawn, the browser's start settled
    const double idleBefore = treeCpu(*root);
    std::this_thread::sleep_for(3s);
    const double idle = treeCpu(*root) - idleBefore;
    emulators.restart();
    const double before = treeCpu(*root);
    Round round = throughUi(ui, events, ports);
    const double cpu = treeCpu(*root) - before;
    std::this_thread::sleep_for(1s);  // the last updates drawn
    const json box = browser.layout();
    std::printf("  %-6s run %6.2f s (%d of %zu passed%s); browser CPU %6.2f s = %5.1f %% of a core "
                "(idle page: %4.1f %%); tiles inside 1920 x 1080: %d of %d (page height %d px%s)\n",
                (what + ":").c_str(), round.seconds, round.scanners, ports.size(), round.ok ? "" : ", run FAILED", cpu,
                round.seconds > 0 ? 100.0 * cpu / round.seconds : 0.0, 100.0 * idle / 3.0,
                box.is_object() ? box.value("inside", -1) : -1, box.is_object() ? box.value("tiles", -1) : -1,
                box.is_object() ? box.value("scroll_height", -1) : -1,
                box.is_object() && box.value("compact", false) ? ", compact" : "");
    std::fflush(stdout);
    return round.ok;
}

int browserBench(int argc, char** argv) {
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
    const std::optional<fs::path> other = argc > 3 ? std::optional<fs::path>(argv[3]) : std::nullopt;
    if (std::string(UI_BENCH_PYTHON).empty()) {
        std::printf("no python3 with selenium was found when this was built: no browser figures\n");
        return 1;
    }
    const bench::ScratchDir scratch("ui-bench");
    if (!scratch.ok()) return 1;
    const fs::path dir = scratch.path();
    const fs::path jobs = dir / "jobs";
    fs::create_directories(jobs);
    bench::writeQ580Program(jobs / "program.bin", 200 * 1024);
    std::ofstream(jobs / kJobName) << "model = \"Q580\"\n[[write]]\nindex = 0\nfile = \"program.bin\"\n";
    bench::Emulators emulators(dir);
    std::vector<std::string> ports;
    for (int i = 0; i < count; ++i)
        ports.push_back(emulators.start("cradle" + std::to_string(100 + i).substr(1), "Q580", 115200));
    std::printf("program download to %d emulated Q580s at 115200 baud through scanlink ui, headless Chromium's "
                "page open on the Station page (1920 x 1080)\n",
                count);
    bool ok = true;
    if (other) ok = browserRound("other", *other, dir, jobs, emulators, ports) && ok;
    ok = browserRound(other ? "this" : "pages", scanlink::programDir(), dir, jobs, emulators, ports) && ok;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--browser") return browserBench(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const bench::ScratchDir scratch("ui-bench");
    if (!scratch.ok()) return 1;
    const fs::path dir = scratch.path();
    const fs::path jobs = dir / "jobs";
    fs::create_directories(jobs);
    const size_t programSize = 200 * 1024;
    bench::writeQ580Program(jobs / "program.bin", programSize);
    std::ofstream(jobs / kJobName) << "model = \"Q580\"\n[[write]]\nindex = 0\nfile = \"program.bin\"\n";

    bench::Emulators emulators(dir);
    std::vector<std::string> ports;
    for (int i = 0; i < count; ++i) ports.push_back(emulators.start("scanner" + std::to_string(i), "Q580", 115200));

    UiServer ui;
    std::vector<std::string> words = {bench::program("scanlink"), "--no-history", "ui", "--no-browser", "--jobs",
                                      jobs.string()};
    for (const std::string& p : ports) words.insert(words.end(), {"--port", p});
    ui.pid = bench::spawn(words, dir / "ui.out");
    if (!awaitAddress(dir / "ui.out", ui)) {
        std::printf("scanlink ui did not print its address within 20 s\n");
        return 1;
    }

    std::printf("program download (a %zu-byte file) to %d emulated Q580s at 115200 baud: the station page of "
                "scanlink ui against scanlink run, alternately\n",
                programSize, count);
    std::this_thread::sleep_for(1s);  // its start settled
    printIdle(ui.pid, "no page open");

    RunEvents events("127.0.0.1", ui.port, "Bearer " + ui.token);
    // The stream begins with the state as it is: the run is idle.
    if (!events.await(0, "idle", Clock::now() + 10s)) {
        std::printf("no event stream from scanlink ui\n");
        return 1;
    }

    std::vector<double> uiTimes;
    std::vector<double> runTimes;
    std::vector<double> uiAround;
    std::vector<double> runAround;
    bool allOk = true;
    int retried = 0;
    for (int n = 1; n <= rounds; ++n) {
        // Every run finds the scanners new (and none left without its
        // program by a run before it that failed).
        emulators.restart();
        const Round a = throughUi(ui, events, ports);
        print("ui " + std::to_string(n), a);
        emulators.restart();
        const Round b = throughRun(dir, jobs / kJobName, ports);
        print("run " + std::to_string(n), b);
        allOk = allOk && a.ok && b.ok;
        retried += a.retried + b.retried;
        // A retried step's back-off and second transfer are in its run's
        // time: such a run is left out of the medians, as a failed one.
        if (a.ok && a.retried == 0) uiTimes.push_back(a.seconds);
        if (b.ok && b.retried == 0) runTimes.push_back(b.seconds);
        if (a.own > 0) uiAround.push_back(a.seconds - a.own);
        if (b.own > 0) runAround.push_back(b.seconds - b.own);
    }
    if (!uiTimes.empty() && !runTimes.empty()) {
        const double u = bench::median(uiTimes);
        const double r = bench::median(runTimes);
        std::printf("  median of %zu + %zu runs: ui %.3f s, run %.3f s; ui / run %.4f (%+.2f %%; target within 3 %%)\n",
                    uiTimes.size(), runTimes.size(), u, r, u / r, 100.0 * (u / r - 1.0));
    } else {
        std::printf("  no median: every run of one way failed or retried a step\n");
    }
    if (!uiAround.empty() && !runAround.empty())
        std::printf("  median time around the run itself (start, results, end; whatever the downloads did): ui %.3f "
                    "s, run %.3f s\n",
                    bench::median(uiAround), bench::median(runAround));
    if (retried > 0)
        std::printf("  %d step(s) needed a retry (a reply later than the library's time-out: a busy machine delays "
                    "the emulators); those runs are left out of the medians\n",
                    retried);
    printIdle(ui.pid, "one page's event stream open, after the runs");
    if (!allOk) {
        std::printf("  a run failed\n");
        return 1;
    }
    return 0;
}
