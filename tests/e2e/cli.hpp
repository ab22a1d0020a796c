// scanlink run as a user runs it, from a test: a separate process with no
// terminal and no standard input, its output and exit code collected.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "sys/host.hpp"
#include "base/sha256.hpp"

namespace e2e {

// The SHA-256 of a file in lowercase hex; empty when it cannot be read.
inline std::string sha256Of(const std::filesystem::path& file) {
    std::string error;
    return scanlink::sha256File(file, error);
}

struct Outcome {
    int code;
    std::string out;
    std::string err;
    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

inline std::string readText(const std::filesystem::path& p) {
    const std::vector<uint8_t> b = readBytes(p);
    return {b.begin(), b.end()};
}

// Runs scanlink with the arguments (words without quotes or blanks, except
// paths), no terminal and no standard input; its output goes through files
// in `dir`.
inline Outcome runProgramIn(const std::filesystem::path& dir, const std::string& program,
                            const std::vector<std::string>& args) {
    std::string command;
    auto quoted = [&command](const std::string& word) {
        command += '\'';
        command += word;
        command += "' ";
    };
    quoted((scanlink::programDir() / program).string());
    for (const auto& a : args) quoted(a);
    command += "</dev/null >";
    quoted((dir / "out").string());
    command += "2>";
    quoted((dir / "err").string());
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readText(dir / "out"), readText(dir / "err")};
}

inline Outcome runScanlink(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    return runProgramIn(dir, "scanlink", args);
}

// An environment variable set for the life of the scope (and so for the
// programs started meanwhile), then put back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name); old != nullptr) old_ = old;
        had_ = std::getenv(name) != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// scanlink on a disk whose reads of the files named `prefix`... fail with an
// I/O error, at their open or at every read (`at`: "open" or "read").
struct FailingReads {
    FailingReads(const std::string& prefix, const std::string& at)
        : preload("LD_PRELOAD", (scanlink::programDir() / "libscan_failing_reads.so").string()),
          names("SCAN_FAILING_READS", prefix),
          where("SCAN_FAILING_READS_AT", at),
          // A sanitizer build wants its runtime first; the preload comes first.
          asan("ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "") +
                                   ":verify_asan_link_order=0") {}
    ScopedEnv preload, names, where, asan;
};

class ScanlinkCli : public ::testing::Test {
protected:
    Outcome run(const std::vector<std::string>& args) { return runScanlink(tmp_.path(), args); }
    // Another program of the build (scansim), run the same way.
    Outcome runProgram(const std::string& program, const std::vector<std::string>& args) {
        return runProgramIn(tmp_.path(), program, args);
    }
    std::string path(const std::string& name) const { return (tmp_ / name).string(); }

    TempDir tmp_;
};

}  // namespace e2e
