// Shared pieces of the end-to-end tests: temporary folders, files, the
// emulator on a pseudo-terminal and the libraries loaded as a host loads them.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "scan-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic bytes of a given length.
inline std::vector<uint8_t> pattern(size_t size, uint32_t salt) {
    std::vector<uint8_t> out(size);
    uint32_t x = salt * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// A program file: a head with a match code, then a body.
inline std::vector<uint8_t> programFile(size_t size, uint16_t match0, uint32_t salt) {
    std::vector<uint8_t> f = pattern(size, salt);
    const uint8_t head[12] = {0x55, 0xAA, 'V', 'e', 'l', 'm', 'o', 'r', 'Q', '5', '8', '0'};
    std::copy(std::begin(head), std::end(head), f.begin());
    f[40] = 0x80;
    f[48] = static_cast<uint8_t>(match0);
    f[49] = static_cast<uint8_t>(match0 >> 8);
    for (int i = 50; i < 56; ++i) f[static_cast<size_t>(i)] = 0;
    return f;
}

// A program of the build run as a separate process with `args` (each word
// quoted), no standard input, its output captured.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

inline std::string readText(const std::filesystem::path& p) {
    const std::vector<uint8_t> b = readBytes(p);
    return {b.begin(), b.end()};
}

inline Outcome runProgram(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
    std::string command;
    auto quoted = [&command](const std::string& word) {
        command += '\'';
        command += word;
        command += "' ";
    };
    quoted(exe.string());
    for (const auto& a : args) quoted(a);
    command += "</dev/null >";
    quoted((scratch / "out").string());
    command += "2>";
    quoted((scratch / "err").string());
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(scratch / "out"), readText(scratch / "err")};
}

// The standalone emulator as a process of its own, its terminal reached
// through `link`; stopped (SIGTERM) when destroyed.
class Emulator {
public:
    Emulator(const std::filesystem::path& exe, const std::vector<std::string>& args, const std::string& link,
             const std::filesystem::path& log)
        : link_(link) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (std::freopen(log.c_str(), "w", stdout) == nullptr || std::freopen(log.c_str(), "a", stderr) == nullptr)
                ::_exit(127);
            std::vector<std::string> words{exe.string()};
            words.insert(words.end(), args.begin(), args.end());
            words.push_back("--link");
            words.push_back(link);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !std::filesystem::exists(link); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Emulator() { stop(); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
    bool ready() const { return pid_ > 0 && std::filesystem::exists(link_); }
    // Ends the emulator (as an unplugged cable would end the line).
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string link_;
    pid_t pid_ = -1;
};

}  // namespace e2e
