// scanlink ui left running as a station in watch mode: 8 emulated Q580s on
// pseudo-terminals, each unplugged and plugged in again (a new scanner
// each time) as soon as it has its program, for 10 minutes, while pages
// come and go (their live-update streams and the page's requests). Prints
// the server's memory (RSS), threads and open files at the start and the
// end, and every port's units (plugged, passed, failed, lost); fails when
// one grows beyond its bound, a unit has no result, or a page's request
// was not answered.
//
//   ui_soak            10 minutes, 8 scanners
//   ui_soak S [N]      S seconds, N scanners (the test command runs 60 s)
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
#include <map>
#include <mutex>
#include <random>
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

// The bounds: what the server may hold more at the end than at the start.
constexpr long kRssGrowthKiB = 16 * 1024;  // the run's results are kept for its summary (about 1 KiB a unit)
constexpr long kThreadGrowth = 2;
constexpr long kFdGrowth = 8;
// A unit that has no result this long after it was plugged in is lost.
constexpr auto kUnitDeadline = 120s;
constexpr int kLineBaud = 921600;
const char* const kJobName = "soak.toml";

struct Figures {
    long rssKiB = -1;
    long threads = -1;
    long fds = -1;
};

Figures figuresOf(pid_t pid) {
    Figures f;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    }
    std::error_code ec;
    long fds = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++fds;
    if (!ec) f.fds = fds;
    return f;
}

// What one page reads of the live updates, from start to end: each tile's
// state, the units that ended on each port (a tile that comes to passed,
// failed or lost from another state), and the run's state.
class Monitor {
public:
    Monitor(int port, const std::string& bearer) : client_("127.0.0.1", port) {
        client_.set_connection_timeout(5, 0);
        client_.set_read_timeout(60, 0);  // the server says something every 15 s
        thread_ = std::thread([this, bearer] {
            client_.Get("/api/events", {{"Authorization", bearer}}, [this](const char* data, size_t size) {
                take(std::string(data, size));
                return !closing_;
            });
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~Monitor() {
        closing_ = true;
        client_.stop();
        thread_.join();
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    int ends(const std::string& port) {
        std::lock_guard lock(mutex_);
        return ends_[port];
    }
    // Until `port` has more than `seen` ends, or `deadline`.
    bool awaitEnd(const std::string& port, int seen, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return ends_[port] > seen || ended_; }) && ends_[port] > seen;
    }
    bool awaitRun(const std::string& state, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return run_ == state || ended_; }) && run_ == state;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    void take(const std::string& bytes) {
        buffer_ += bytes;
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
            const std::string block = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            std::string name, data;
            std::istringstream lines(block);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("event: ", 0) == 0) name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) data = line.substr(6);
            }
            const json j = json::parse(data, nullptr, false);
            if (!j.is_object()) continue;
            std::lock_guard lock(mutex_);
            if (name == "run") run_ = j.value("state", "");
            if (name == "tile") {
                const std::string port = j.value("port", "");
                const std::string state = j.value("state", "");
                const bool final = state == "passed" || state == "failed" || state == "lost";
                std::string& last = states_[port];
                const bool wasFinal = last == "passed" || last == "failed" || last == "lost";
                if (final && !wasFinal) ++ends_[port];
                last = state;
            }
            changed_.notify_all();
        }
    }

    httplib::Client client_;
    std::thread thread_;
    std::atomic<bool> closing_{false};
    std::string buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> states_;
    std::map<std::string, int> ends_;
    std::string run_;
    bool ended_ = false;
};

using bench::awaitAddress;
using bench::UiServer;

// One emulator, plugged in and unplugged by the bench.
struct Cradle {
    std::string name;
    fs::path link;
    pid_t pid = -1;
    int plugged = 0;  // units
    int ended = 0;    // units the page saw end
    int lost = 0;     // units with no end within kUnitDeadline
};

void plug(const fs::path& dir, Cradle& c) {
    const fs::path store = dir / (c.name + "-store");
    std::error_code ec;
    fs::remove_all(store, ec);  // a new scanner each time
    fs::create_directories(store);
    c.pid = bench::spawn({bench::program("scansim"), "Q580", "--store", store.string(), "--line-baud",
                          std::to_string(kLineBaud), "--link", c.link.string()},
                         dir / (c.name + ".log"));
    for (int i = 0; i < 500 && !fs::exists(c.link); ++i) std::this_thread::sleep_for(10ms);
    ++c.plugged;
}

void unplug(Cradle& c) {
    bench::stop(c.pid, SIGTERM);
    c.pid = -1;
    std::error_code ec;
    fs::remove(c.link, ec);
}

// A page that comes, reads its live updates for a while, asks what the
// pages ask, and goes; again and again until `end`. Counts the requests
// not answered as they should be.
void pages(int port, const std::string& token, Clock::time_point end, unsigned randomStart, std::atomic<int>& visits,
           std::atomic<int>& unanswered) {
    std::mt19937 random(randomStart);
    const httplib::Headers session = {{"Authorization", "Bearer " + token}};
    while (Clock::now() < end) {
        {
            httplib::Client stream("127.0.0.1", port);
            stream.set_connection_timeout(5, 0);
            stream.set_read_timeout(20, 0);
            const auto leave = Clock::now() + std::chrono::milliseconds(200 + random() % 1800);
            bool first = false;
            stream.Get("/api/events", session, [&](const char*, size_t) {
                first = true;
                return Clock::now() < leave;
            });
            if (!first) ++unanswered;
        }
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(10, 0);
        for (const char* path : {"/", "/ui.js", "/api/state", "/api/ports", "/api/jobs"}) {
            const auto res = client.Get(path, session);
            if (!res || res->status != 200) ++unanswered;
        }
        // A request without the session is refused, as ever.
        if (const auto res = client.Get("/api/state"); !res || res->status != 403) ++unanswered;
        ++visits;
    }
}

void print(const char* when, const Figures& f) {
    std::printf("  %-5s RSS %ld KiB, %ld threads, %ld open files\n", when, f.rssKiB, f.threads, f.fds);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const bench::ScratchDir scratch("ui-soak");
    if (!scratch.ok()) return 1;
    const fs::path dir = scratch.path();
    const fs::path jobs = dir / "jobs";
    fs::create_directories(jobs);
    bench::writeQ580Program(jobs / "program.bin", 16 * 1024);
    std::ofstream(jobs / kJobName) << "model = \"Q580\"\n[[write]]\nindex = 0\nfile = \"program.bin\"\n";

    std::vector<Cradle> cradles(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        cradles[i].name = "cradle" + std::to_string(i);
        cradles[i].link = dir / cradles[i].name;
        plug(dir, cradles[i]);
    }
    UiServer ui;
    ui.pid = bench::spawn({bench::program("scanlink"), "--no-history", "ui", "--no-browser", "--jobs", jobs.string(),
                           "--port", (dir / "cradle*").string()},
                          dir / "ui.out");
    if (!awaitAddress(dir / "ui.out", ui)) {
        std::printf("scanlink ui did not print its address within 20 s\n");
        return 1;
    }
    std::printf("scanlink ui as a station in watch mode, %d emulated Q580s at %d baud unplugged and plugged in again "
                "for %d s, pages coming and going\n",
                count, kLineBaud, seconds);
    const std::string bearer = "Bearer " + ui.token;
    Monitor monitor(ui.port, bearer);
    if (!monitor.awaitRun("idle", Clock::now() + 10s)) {
        std::printf("no event stream from scanlink ui\n");
        return 1;
    }
    httplib::Client client("127.0.0.1", ui.port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    const httplib::Headers change = {{"Authorization", bearer}, {"X-Scanlink", "1"}};
    const auto started = client.Post("/api/station/start", change,
                                     json{{"job", kJobName}, {"ports", json::array()}, {"watch", true}}.dump(),
                                     "application/json");
    if (!started || started->status != 200) {
        std::printf("POST /api/station/start: %s\n", started ? started->body.c_str() : "no answer");
        return 1;
    }
    // The first unit of every cradle, then the figures to start from.
    bool firstOk = true;
    for (Cradle& c : cradles) {
        if (monitor.awaitEnd(c.link.string(), 0, Clock::now() + kUnitDeadline))
            ++c.ended;
        else
            firstOk = false;
    }
    if (!firstOk) {
        std::printf("  not every cradle's first unit ended within %lld s\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kUnitDeadline).count()));
        return 1;
    }
    std::this_thread::sleep_for(1s);
    const Figures start = figuresOf(ui.pid);
    print("start", start);

    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<int> visits{0}, unanswered{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { pages(ui.port, ui.token, end, 7 + i, visits, unanswered); });
    for (size_t i = 0; i < cradles.size(); ++i)
        threads.emplace_back([&, i] {
            Cradle& c = cradles[i];
            std::mt19937 random(static_cast<unsigned>(i) + 1);
            while (Clock::now() < end) {
                unplug(c);
                // Out of its cradle for longer than the watch takes to see
                // it go (it looks twice a second): a scanner put back at
                // once is the same scanner to it.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 1000));
                const int seen = monitor.ends(c.link.string());
                plug(dir, c);
                if (monitor.awaitEnd(c.link.string(), seen, Clock::now() + kUnitDeadline))
                    ++c.ended;
                else
                    ++c.lost;
            }
        });
    for (std::thread& t : threads) t.join();
    std::this_thread::sleep_for(2s);  // the pages' connections closed
    const Figures last = figuresOf(ui.pid);
    print("end", last);

    // The watch stopped: every unit's result in its summary.
    client.Post("/api/station/stop", change, "{}", "application/json");
    const bool ended = monitor.awaitRun("ended", Clock::now() + 60s);
    std::map<std::string, int> passed, failed;
    std::map<std::string, std::vector<std::string>> errors;
    if (const auto lines = client.Get("/api/station/summary.jsonl", {{"Authorization", bearer}}); lines && lines->status == 200) {
        std::istringstream in(lines->body);
        for (std::string line; std::getline(in, line);) {
            const json r = json::parse(line, nullptr, false);
            if (!r.is_object() || r.contains("summary")) continue;
            const std::string port = r.value("port", "");
            if (r.value("ok", false))
                ++passed[port];
            else {
                ++failed[port];
                errors[port].push_back(r.value("error", "?"));
            }
        }
    }
    bool ok = ended;
    if (!ended) std::printf("  the run did not end within 60 s of the stop\n");
    int units = 0, results = 0;
    for (const Cradle& c : cradles) {
        const std::string port = c.link.string();
        const int lost = c.plugged - passed[port] - failed[port];
        std::printf("  %s: %d units, %d passed, %d failed, %d without a result%s\n", c.name.c_str(), c.plugged,
                    passed[port], failed[port], lost, c.lost ? " (the page saw no end of some)" : "");
        for (const std::string& e : errors[port]) std::printf("    failed: %s\n", e.c_str());
        units += c.plugged;
        results += passed[port] + failed[port];
        if (lost != 0 || c.lost != 0 || failed[port] != 0) ok = false;
    }
    std::printf("  %d units, %d results; %d page visits, %d requests not answered as they should be\n", units, results,
                visits.load(), unanswered.load());
    if (unanswered != 0) ok = false;
    const long rss = last.rssKiB - start.rssKiB, threadsMore = last.threads - start.threads, fds = last.fds - start.fds;
    std::printf("  growth: RSS %+ld KiB (bound %ld), threads %+ld (bound %ld), open files %+ld (bound %ld)\n", rss,
                kRssGrowthKiB, threadsMore, kThreadGrowth, fds, kFdGrowth);
    if (start.rssKiB < 0 || last.rssKiB < 0 || rss > kRssGrowthKiB || threadsMore > kThreadGrowth || fds > kFdGrowth)
        ok = false;
    std::printf("%s\n", ok ? "soak: every bound kept, no unit lost" : "soak: FAILED");
    return ok ? 0 : 1;
}
