// scansim run as a process of its own, as a user runs it: its terminal
// reached through the symbolic link it makes, its output in a log file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sys/host.hpp"

namespace e2e {

class Emulator {
public:
    // Starts `scansim MODEL --store STORE --link LINK ARGS...` and waits (up
    // to 5 s) for the link to appear; ready() tells whether it did.
    Emulator(const std::string& model, const std::filesystem::path& store, const std::filesystem::path& link,
             const std::vector<std::string>& args, const std::filesystem::path& log)
        : link_(link) {
        std::vector<std::string> words = {(scanlink::programDir() / "scansim").string(), model, "--store",
                                          store.string(), "--link", link.string()};
        words.insert(words.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            if (std::freopen(log.c_str(), "w", stdout) == nullptr || std::freopen(log.c_str(), "a", stderr) == nullptr)
                ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(link_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Emulator() { stop(); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    bool ready() const { return pid_ > 0 && std::filesystem::exists(link_); }
    const std::filesystem::path& link() const { return link_; }

    // Ends the emulator (SIGTERM) and returns its wait status.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

private:
    std::filesystem::path link_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace e2e
