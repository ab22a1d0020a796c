// The station page against the command line: one job (a program download to
// 8 emulated Q580s at a simulated 115200 baud) run through `scanlink ui`
// (POST /api/station/start, until the `run` event that says "ended" on the
// page's event stream) and through `scanlink run` directly (the process's
// time), alternately, in one run; and the ui server's own CPU time while it
// is idle. Prints figures only.
//
//   ui_bench          8 scanners, 3 runs of each way (a few minutes)
//   ui_bench N R      N scanners, R runs of each way
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// `scanlink ui` started for the bench, stopped at the end as Ctrl-C stops it.
struct UiServer {
    pid_t pid = -1;
    int port = 0;
    std::string token;
    ~UiServer() { bench::stop(pid, SIGINT, 15s); }
};

// Waits for the server's address line: `scanlink ui: http://127.0.0.1:PORT/?token=TOKEN`.
bool awaitAddress(const fs::path& out, UiServer& ui) {
    const std::string prefix = "scanlink ui: http://127.0.0.1:";
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) != 0) continue;
            const size_t slash = line.find("/?token=", prefix.size());
            if (slash == std::string::npos) continue;
            ui.port = std::atoi(line.substr(prefix.size(), slash - prefix.size()).c_str());
            ui.token = line.substr(slash + 8);
            return ui.port > 0 && !ui.token.empty();
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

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

}  // namespace

int main(int argc, char** argv) {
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
