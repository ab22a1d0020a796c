// ChildProcess: the scanlink program of this build started as a child, its
// lines read, its standard input written and closed, its exit awaited and
// a kill.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/child_process.hpp"
#include "sys/host.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scanlink::ChildProcess;
using namespace std::chrono_literals;

fs::path scanlinkProgram() {
#ifdef _WIN32
    return scanlink::programDir() / "scanlink.exe";
#else
    return scanlink::programDir() / "scanlink";
#endif
}

// Every line until the output ends (up to 30 s).
std::vector<std::string> readAll(ChildProcess& child) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const ChildProcess::Read got = child.readLine(line, 1s);
        if (got == ChildProcess::Read::End) break;
        if (got == ChildProcess::Read::Line) lines.push_back(line);
    }
    return lines;
}

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("scan-child-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "job.toml") << "clock = \"now\"\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A watch of ports that never appear: it runs until its standard input
    // gives it a Ctrl-C (a byte, or the end).
    std::unique_ptr<ChildProcess> startWatch() {
        return ChildProcess::start(scanlinkProgram(), {"run", (dir_ / "job.toml").string(), "--watch", "--port",
                                                       (dir_ / "none*").string(), "--stop-on-input", "--no-history"});
    }

    fs::path dir_;
};

TEST_F(ChildProcessTest, TheVersionComesAsLinesAndTheExitCodeAfterThem) {
    auto child = ChildProcess::start(scanlinkProgram(), {"--version"});
    EXPECT_GT(child->pid(), 0);
    const std::vector<std::string> lines = readAll(*child);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string("scanlink ") + SCAN_VERSION);
    EXPECT_EQ(child->wait(10s), 0);
    // Ended: the same answers again, at once.
    std::string line;
    EXPECT_EQ(child->readLine(line, 0ms), ChildProcess::Read::End);
    EXPECT_EQ(child->wait(0ms), 0);
    // Nobody reads its input any more: refused, and this process lives on.
    EXPECT_FALSE(child->write("x"));
}

// Each argument reaches the child exactly, blanks, quotes and backslashes
// too; a refused command gives its exit code.
TEST_F(ChildProcessTest, ArgumentsArriveUnchangedAndARefusalGivesItsExitCode) {
    for (const std::string& job : {std::string("plain"), std::string("two words"), std::string("a \"quoted\" word"),
                                  std::string("ends in a backslash\\"), std::string("back\\\\slashes \\\" and quote")}) {
        SCOPED_TRACE(job);
        auto child = ChildProcess::start(scanlinkProgram(), {"--json", "run", job, "--port", "x"});
        const std::vector<std::string> lines = readAll(*child);
        EXPECT_EQ(child->wait(10s), 2);
        ASSERT_EQ(lines.size(), 1u);
        const json summary = json::parse(lines[0]);
        EXPECT_EQ(summary["ok"], false);
        EXPECT_EQ(summary["error"].get<std::string>().rfind("job file " + job + ":", 0), 0u) << summary.dump();
    }
}

TEST_F(ChildProcessTest, AByteOnStandardInputEndsAWatchThatWaitsForItAndSoDoesTheEnd) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "a byte");
        auto child = startWatch();
        std::string line;
        ASSERT_EQ(child->readLine(line, 20s), ChildProcess::Read::Line);
        EXPECT_EQ(line.rfind("watching the ports ", 0), 0u) << line;
        // It waits for its input: nothing more comes, and it goes on.
        EXPECT_EQ(child->readLine(line, 300ms), ChildProcess::Read::Timeout);
        EXPECT_EQ(child->wait(100ms), std::nullopt);
        if (close)
            child->closeInput();
        else
            EXPECT_TRUE(child->write("x"));
        EXPECT_EQ(child->wait(30s), 0);
        readAll(*child);
        EXPECT_FALSE(child->write("x"));
    }
}

TEST_F(ChildProcessTest, AKillEndsTheChildAtOnceAndCollectsIt) {
    auto child = startWatch();
    std::string line;
    ASSERT_EQ(child->readLine(line, 20s), ChildProcess::Read::Line);
    child->kill();
    EXPECT_EQ(child->wait(0ms), 137);
    EXPECT_FALSE(child->write("x"));
    child->kill();  // again: nothing
    EXPECT_EQ(child->wait(0ms), 137);
#ifndef _WIN32
    // Collected: no zombie is left.
    errno = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(child->pid()), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
}

#ifndef _WIN32
TEST_F(ChildProcessTest, DestroyingARunningChildEndsAndCollectsIt) {
    pid_t pid = 0;
    {
        auto child = startWatch();
        pid = static_cast<pid_t>(child->pid());
        std::string line;
        ASSERT_EQ(child->readLine(line, 20s), ChildProcess::Read::Line);
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}
#endif

TEST_F(ChildProcessTest, AProgramThatCannotBeStartedIsAnError) {
    EXPECT_THROW(ChildProcess::start(dir_ / "no-such-program", {}), std::runtime_error);
}

}  // namespace
