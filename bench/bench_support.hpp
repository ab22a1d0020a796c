// What the benchmarks that drive scanlink and its emulators share: a
// scratch folder, processes started with their output in a file, emulators
// on pseudo-terminals, and a Q580 program file. POSIX only.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/host.hpp"

namespace bench {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it at the end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A program of this build's bin folder (scanlink, scansim).
inline std::string program(const char* name) { return (scanlink::programDir() / name).string(); }

// Starts `words` (the program's path first) with its standard output in
// `out` and its errors dropped; -1 when it cannot.
inline pid_t spawn(const std::vector<std::string>& words, const fs::path& out) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            ::_exit(127);
        std::vector<std::string> copy = words;
        std::vector<char*> argv;
        for (auto& w : copy) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

struct Waited {
    int status = 0;
    double cpu = 0;  // user + system of the process and the children it waited for
};

// Waits for `pid` until `deadline`; nothing when it is still running then.
inline std::optional<Waited> waitFor(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        Waited w;
        rusage usage{};
        const pid_t got = ::wait4(pid, &w.status, WNOHANG, &usage);
        if (got == pid) {
            w.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            return w;
        }
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ends `pid` with `signal`, and with SIGKILL when it is not gone after
// `grace`.
inline void stop(pid_t pid, int signal, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    if (waitFor(pid, std::chrono::steady_clock::now() + grace)) return;
    ::kill(pid, SIGKILL);
    waitFor(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// Emulated scanners, each on a pseudo-terminal linked at dir/NAME, ended
// at the end.
class Emulators {
public:
    explicit Emulators(fs::path dir) : dir_(std::move(dir)) {}
    ~Emulators() {
        for (const Emulator& e : emulators_) stop(e.pid, SIGTERM);
    }
    Emulators(const Emulators&) = delete;
    Emulators& operator=(const Emulators&) = delete;

    // A `model` emulator at a simulated `lineBaud`, its files in
    // dir/NAME-store; its link's path, once it is there.
    std::string start(const std::string& name, const std::string& model, int lineBaud) {
        emulators_.push_back({name, model, lineBaud, -1});
        launch(emulators_.back());
        return (dir_ / name).string();
    }

    // Every emulator ended and started again with no files: each scanner
    // as new, on the same link.
    void restart() {
        for (const Emulator& e : emulators_) stop(e.pid, SIGTERM);
        for (Emulator& e : emulators_) {
            std::error_code ec;
            fs::remove_all(dir_ / (e.name + "-store"), ec);
            fs::remove(dir_ / e.name, ec);
            launch(e);
        }
    }

private:
    struct Emulator {
        std::string name;
        std::string model;
        int lineBaud;
        pid_t pid;
    };

    void launch(Emulator& e) {
        const fs::path store = dir_ / (e.name + "-store");
        fs::create_directories(store);
        e.pid = spawn({program("scansim"), e.model, "--store", store.string(), "--line-baud",
                       std::to_string(e.lineBaud), "--link", (dir_ / e.name).string()},
                      dir_ / (e.name + ".log"));
        for (int i = 0; i < 500 && !fs::exists(dir_ / e.name); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    fs::path dir_;
    std::vector<Emulator> emulators_;
};

// A Q580 program file of `size` bytes: the device's head, then patterned
// bytes (the whole program region is sent whatever the file's size).
inline void writeQ580Program(const fs::path& path, size_t size = 200 * 1024) {
    std::vector<char> program(size);
    uint32_t x = 7;
    for (char& c : program) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    const char head[12] = {'\x55', '\xAA', 'V', 'e', 'l', 'm', 'o', 'r', 'Q', '5', '8', '0'};
    std::copy(std::begin(head), std::end(head), program.begin());
    std::fill(program.begin() + 12, program.begin() + 40, ' ');
    program[40] = '\x80';
    program[48] = 0x15;
    std::fill(program.begin() + 49, program.begin() + 56, '\0');
    std::ofstream(path, std::ios::binary).write(program.data(), static_cast<std::streamsize>(program.size()));
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One `scanlink run ... --json` (`words`), its output in `out`, within 10
// minutes: its time and processor time (the process and the workers it
// waited for), whether it ended with 0, and each port's result line handed
// to `each` (a failed one also printed).
struct JobRun {
    double wall = 0;
    double cpu = 0;
    bool ok = false;
};

inline JobRun runJobLines(const std::vector<std::string>& words, const fs::path& out,
                          const std::function<void(const nlohmann::json&)>& each) {
    JobRun o;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(words, out);
    const auto waited = waitFor(pid, start + std::chrono::minutes(10));
    o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!waited) {
        std::printf("  scanlink run did not end within 10 minutes\n");
        stop(pid, SIGKILL);
        return o;
    }
    o.cpu = waited->cpu;
    o.ok = WIFEXITED(waited->status) && WEXITSTATUS(waited->status) == 0;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("summary", false) || !j.contains("steps")) continue;
        if (!j.value("ok", false))
            std::printf("  %s failed: %s\n", j.value("port", "?").c_str(), j.value("error", "?").c_str());
        each(j);
    }
    return o;
}


// `scanlink ui` started by a benchmark, stopped at the end as Ctrl-C stops it.
struct UiServer {
    pid_t pid = -1;
    int port = 0;
    std::string token;
    ~UiServer() { stop(pid, SIGINT, std::chrono::seconds(15)); }
};

// Waits (20 s at most) for the server's address line in `out`:
// `scanlink ui: http://127.0.0.1:PORT/?token=TOKEN`.
inline bool awaitAddress(const fs::path& out, UiServer& ui) {
    const std::string prefix = "scanlink ui: http://127.0.0.1:";
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) != 0) continue;
            const size_t slash = line.find("/?token=", prefix.size());
            if (slash == std::string::npos) continue;
            ui.port = std::atoi(line.substr(prefix.size(), slash - prefix.size()).c_str());
            ui.token = line.substr(slash + 8);
            return ui.port > 0 && !ui.token.empty();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace bench
