// scanlink run's parent under the ways its workers can fail it: a worker
// that ends just as an interruption is passed on to it, and workers that the
// system will not start (too many open files).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "sys/host.hpp"
#include "run/pool.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The pool runs in a forked child, so a signal that kills the parent of a run ends only that
// child, and the test reads it from the wait status instead of dying with it.
TEST(RunStop, AnInterruptionPassedToAWorkerThatHasEndedLeavesTheParentRunning) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The parent of a run, in a process of its own: its worker ends at
        // once, and the interruptions are passed on before the end is seen.
        scanlink::catchInterrupts();
        auto pool = scanlink::makeWorkerPool();
        pool->start(0, [](const scanlink::WorkerPool::Send&) {}, {});
        // The worker's function returns at once and nothing polls the pool during this pause, so
        // the worker has time to end before the pool looks for its end. Without the pause the
        // interruptions could reach a live worker, which is another case.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pool->interrupt();
        pool->interrupt();
        // At most 50 polls: a worker still counted after them gives exit code 3 instead of a test
        // that hangs.
        for (int i = 0; i < 50 && pool->running() > 0; ++i) pool->poll(100, [](int, const std::string&) {}, [](int) {});
        ::_exit(pool->running() == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Runs scanlink with at most `files` open files; its standard output and
// exit code.
e2e::Outcome runWithFileLimit(const fs::path& dir, rlim_t files, const std::vector<std::string>& args) {
    std::vector<std::string> words = {(scanlink::programDir() / "scanlink").string()};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
        // Descriptors survive execv unless marked close-on-exec, so those inherited from the test
        // program are closed here. With a limit of 6, descriptors 0 to 2 are taken and three are
        // left for scanlink. The limit is set last, because a low one could refuse the opens
        // above.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        const rlimit limit{files, files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An end by signal gives -1. Like 120 (set-up failed) and 127 (execv failed), it is outside
    // the 0 and 1 that the test accepts as a run's exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, e2e::readText(dir / "out"), e2e::readText(dir / "err")};
}

TEST(RunStop, WorkersThatCannotBeStartedFailTheirPortAndTheOthersAreReported) {
    e2e::TempDir dir;
    std::vector<std::unique_ptr<e2e::Emulator>> scanners;
    std::vector<std::string> args = {"--json", "run", (dir / "job.toml").string(), "--dry-run"};
    std::vector<std::string> ports;
    for (int i = 0; i < 5; ++i) {
        const fs::path port = dir / ("port" + std::to_string(i));
        scanners.push_back(std::make_unique<e2e::Emulator>("Q580", dir / ("store" + std::to_string(i)), port,
                                                           std::vector<std::string>{},
                                                           dir / ("log" + std::to_string(i))));
        ASSERT_TRUE(scanners.back()->ready());
        args.insert(args.end(), {"--port", port.string()});
        ports.push_back(port.string());
    }
    e2e::writeBytes(dir / "t.dat", e2e::pattern(100, 1));
    {
        std::ofstream job(dir / "job.toml");
        job << "clock = \"now\"\n";
    }

    bool mixed = false;
    // Which limit lets some workers start and refuses others is not fixed here, so a range is
    // tried. Every limit must give a full report, but the mixed outcome is needed from just one of
    // them.
    for (rlim_t files = 6; files <= 16; ++files) {
        SCOPED_TRACE("open files at most " + std::to_string(files));
        const e2e::Outcome o = runWithFileLimit(dir.path(), files, args);
        ASSERT_TRUE(o.code == 0 || o.code == 1) << o.code << "\n" << o.err;
        // A multiset keeps duplicates, so a port reported twice fails the comparison below just as
        // a port left out does.
        std::multiset<std::string> reported;
        bool refused = false, ok = false;
        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);) {
            const json r = json::parse(line, nullptr, false);
            ASSERT_FALSE(r.is_discarded()) << line;
            if (r.contains("summary")) continue;
            reported.insert(r.value("port", ""));
            if (r.value("error", "").find("cannot start a worker for this port") != std::string::npos) refused = true;
            if (r.value("ok", false)) ok = true;
        }
        EXPECT_EQ(reported, std::multiset<std::string>(ports.begin(), ports.end())) << o.out;
        // Both flags must come from the same run: a limit that refuses every worker and another
        // that refuses none do not add up to a mixed run.
        mixed = mixed || (refused && ok);
    }
    EXPECT_TRUE(mixed) << "no file limit gave both a port whose worker could not start and one that succeeded";
}

}  // namespace
