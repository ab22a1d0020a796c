// A single scanlink command stopped by real signals at a chosen moment: when
// its wire trace shows the Nth data block. The emulator runs at a slow line
// rate, so that the transfer is still going when the signal lands. Checked:
// the PC file's bytes, the emulator's files, the exit code, the messages and
// the temporary files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "sys/host.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Emulator;
using e2e::TempDir;

struct Stopped {
    int code = -1;  // exit code; -1 when it did not exit by itself in time
    std::string err;
    int blocksSeen = 0;
};

// When to send the first signal: once the trace shows `atBlock` lines
// containing `blockMark`, counted from the first line containing `after`.
struct Moment {
    std::string blockMark;
    int atBlock;
    std::string after;
};

// Runs scanlink --trace ARGS in `cwd` with TMPDIR `tmp` and sends `signals`
// to it: the first at `moment`, each further one once the previous one was
// noted on standard error.
Stopped runAndSignal(const fs::path& cwd, const fs::path& tmp, const std::vector<std::string>& args,
                     const Moment& moment, const std::vector<int>& signals) {
    std::vector<std::string> words = {(scanlink::programDir() / "scanlink").string(), "--trace"};
    words.insert(words.end(), args.begin(), args.end());
    int err[2];
    if (::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    Stopped s;
    std::string pending;
    size_t sent = 0;
    bool counting = moment.after.empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{err[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) break;
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        s.err.append(buffer, static_cast<size_t>(n));
        pending.append(buffer, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!counting && line.find(moment.after) != std::string::npos) counting = true;
            if (counting && line.find(moment.blockMark) != std::string::npos) ++s.blocksSeen;
            const bool due =
                sent == 0 ? s.blocksSeen >= moment.atBlock : line.find("interrupted") != std::string::npos;
            if (sent < signals.size() && due) ::kill(pid, signals[sent++]);
        }
    }
    ::close(err[0]);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return s;
    }
    s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The scanner's files, loaded once at full speed: a program and a data file.
struct Loaded {
    TempDir dir;
    std::vector<uint8_t> program = e2e::programFile(6000, 0x5A5A, 7);
    std::vector<uint8_t> data = e2e::pattern(2000, 11);
    std::vector<uint8_t> deviceData;
    bool ok = false;
    std::string error;

    Loaded() {
        fs::create_directories(dir / "store");
        e2e::writeBytes(dir / "prog.bin", program);
        e2e::writeBytes(dir / "data.bin", data);
        Emulator fast("Q580", dir / "store", dir / "port", {}, dir / "log");
        if (!fast.ready()) return;
        for (const auto& [index, file] : {std::pair{"0", "prog.bin"}, std::pair{"1", "data.bin"}}) {
            // Loading is not what these tests look at: a download that a busy
            // machine made miss a reply window is simply made again.
            e2e::Outcome o{};
            for (int attempt = 0; attempt < 3; ++attempt) {
                o = e2e::runScanlink(dir.path(), {"--port", (dir / "port").string(), "--model", "Q580", "write", index,
                                                  (dir / file).string()});
                if (o.code == 0) break;
            }
            if (o.code != 0) {
                error = o.err;
                return;
            }
        }
        fast.stop();
        deviceData = e2e::readBytes(dir / "store" / "Q580T.DAT");
        ok = !deviceData.empty() && fs::exists(dir / "store" / "Q580.EXE");
    }
};

class Interrupt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loaded_ = new Loaded; }
    static void TearDownTestSuite() {
        delete loaded_;
        loaded_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(loaded_->ok) << "the emulator's files could not be loaded: " << loaded_->error;
        fs::create_directories(work());
        fs::create_directories(tmp());
        fs::copy_file(loaded_->dir / "prog.bin", work() / "prog.bin");
        fs::copy_file(loaded_->dir / "data.bin", work() / "data.bin");
    }

    // A scanner with the loaded files, at a slow line rate: at 9600 baud a
    // 256-byte block takes about 0.3 s on the line, which uploads wait for;
    // downloads get 50 ms for each block's reply, which takes 115200 baud.
    // A scanner cut off in mid-transfer is still sending, as a real one
    // would be: the next case gets a new one.
    void restartScanner(const char* baud) {
        slow_.reset();
        fs::remove_all(store());
        fs::copy(loaded_->dir / "store", store());
        slow_ = std::make_unique<Emulator>("Q580", store(), dir_ / "slow", std::vector<std::string>{"--line-baud", baud},
                                           dir_ / "slow.log");
        ASSERT_TRUE(slow_->ready());
    }

    fs::path store() const { return dir_ / "store"; }
    fs::path work() const { return dir_ / "work"; }
    fs::path tmp() const { return dir_ / "tmp"; }
    std::string port() const { return (dir_ / "slow").string(); }

    static Loaded* loaded_;
    TempDir dir_;
    std::unique_ptr<Emulator> slow_;
};
Loaded* Interrupt::loaded_ = nullptr;

const std::string kReadBlock = "<- ReadData reply";
const std::string kWriteBlock = "-> WriteData";
// The request to read Q580T.DAT: its blocks come after it.
const std::string kReadDataFile = "-> Read_File A5 16 51 35 38 30 54";

TEST_F(Interrupt, AStopAtOnceDuringAReadPutsThePcFileBackAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        bool existed;
        std::vector<int> signals;
    };
    for (const Case& c : {Case{"over an existing file, Ctrl-C twice", true, {SIGINT, SIGINT}},
                          Case{"over an existing file, SIGTERM then SIGHUP", true, {SIGTERM, SIGHUP}},
                          Case{"into a new file", false, {SIGINT, SIGTERM}}}) {
        SCOPED_TRACE(c.what);
        restartScanner("9600");
        const fs::path target = work() / "t.dat";
        fs::remove(target);
        const std::vector<uint8_t> old = e2e::pattern(5000, 3);
        if (c.existed) e2e::writeBytes(target, old);

        const Stopped s = runAndSignal(work(), tmp(), {"--port", port(), "--model", "Q580", "read", "1", "t.dat"},
                                       {kReadBlock, 2, kReadDataFile}, c.signals);
        EXPECT_EQ(s.code, 130) << s.err;
        EXPECT_LT(s.blocksSeen, 8) << "the read was not cut: " << s.err;
        EXPECT_NE(s.err.find("stopped at once"), std::string::npos) << s.err;
        if (c.existed) {
            EXPECT_EQ(e2e::readBytes(target), old);
            EXPECT_NE(s.err.find("t.dat has its old bytes again"), std::string::npos) << s.err;
        } else {
            EXPECT_FALSE(fs::exists(target));
            EXPECT_NE(s.err.find("t.dat did not exist before the read and was removed again"), std::string::npos)
                << s.err;
        }
        // No backup, no temporary file anywhere.
        std::vector<std::string> expected = {"data.bin", "prog.bin"};
        if (c.existed) expected.push_back("t.dat");
        EXPECT_EQ(names(work()), expected);
        EXPECT_TRUE(names(tmp()).empty());
    }
}

TEST_F(Interrupt, OneInterruptionLetsTheReadFinish) {
    restartScanner("9600");
    const fs::path target = work() / "t.dat";
    e2e::writeBytes(target, e2e::pattern(100, 5));
    const Stopped s = runAndSignal(work(), tmp(), {"--port", port(), "--model", "Q580", "read", "1", "t.dat"},
                                   {kReadBlock, 2, kReadDataFile}, {SIGINT});
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.err.find("interrupted: the step in progress finishes"), std::string::npos) << s.err;
    EXPECT_EQ(e2e::readBytes(target), loaded_->deviceData);
    EXPECT_EQ(names(work()), (std::vector<std::string>{"data.bin", "prog.bin", "t.dat"}));
}

TEST_F(Interrupt, AStopAtOnceDuringAWriteNamesTheDeviceFileItLeftMissing) {
    restartScanner("115200");
    const Stopped s = runAndSignal(work(), tmp(), {"--port", port(), "--model", "Q580", "write", "0", "prog.bin"},
                                   {kWriteBlock, 3, ""}, {SIGINT, SIGINT});
    EXPECT_EQ(s.code, 130) << s.err;
    EXPECT_NE(s.err.find("the scanner is left without Q580.EXE"), std::string::npos) << s.err;
    slow_->stop();
    EXPECT_FALSE(fs::exists(store() / "Q580.EXE"));
    EXPECT_EQ(e2e::readBytes(store() / "Q580T.DAT"), loaded_->deviceData);
    EXPECT_EQ(e2e::readBytes(work() / "prog.bin"), loaded_->program);
    EXPECT_TRUE(names(tmp()).empty());
}

TEST_F(Interrupt, AnInterruptionDuringVerifyStartsNoReadBackAndSaysSo) {
    restartScanner("115200");
    const Stopped s = runAndSignal(work(), tmp(), {"--port", port(), "--model", "Q580", "verify", "1", "data.bin"},
                                   {kWriteBlock, 2, ""}, {SIGHUP});
    EXPECT_EQ(s.code, 130) << s.err;
    EXPECT_NE(s.err.find("interrupted before the read-back (Q580T.DAT was written)"), std::string::npos) << s.err;
    EXPECT_EQ(s.err.find(kReadDataFile), std::string::npos) << "a read-back was started";
    EXPECT_TRUE(names(tmp()).empty());
}

TEST_F(Interrupt, AStopAtOnceDuringVerifysReadBackRemovesItsScratchFile) {
    restartScanner("115200");
    const Stopped s = runAndSignal(work(), tmp(), {"--port", port(), "--model", "Q580", "verify", "1", "data.bin"},
                                   {kReadBlock, 2, kReadDataFile}, {SIGINT, SIGINT});
    EXPECT_EQ(s.code, 130) << s.err;
    EXPECT_TRUE(names(tmp()).empty());
    EXPECT_EQ(names(work()), (std::vector<std::string>{"data.bin", "prog.bin"}));
}

TEST_F(Interrupt, AFailedWriteAfterTheDeleteNamesTheDeviceFileItLeftMissing) {
    // The emulator goes away in the middle of the download.
    fs::remove_all(store());
    fs::copy(loaded_->dir / "store", store());
    Emulator faulty("Q580", store(), dir_ / "faulty", {"--fault", "WriteData#3:hangup"}, dir_ / "faulty.log");
    ASSERT_TRUE(faulty.ready());
    const e2e::Outcome o = e2e::runScanlink(
        dir_.path(), {"--port", (dir_ / "faulty").string(), "--model", "Q580", "--json", "write", "0",
                      (work() / "prog.bin").string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("; the scanner is left without Q580.EXE"), std::string::npos) << o.err;
    EXPECT_EQ(o.json().value("device_file_lost", false), true) << o.out;
}

TEST_F(Interrupt, AStopAtOnceRemovesTheBuiltInEmulatorsTemporaryFilesAndTheDemosFolder) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int atBlock;
    };
    for (const Case& c : {Case{"write with --sim", {"--sim", "Q580", "write", "0", "prog.bin"}, 40},
                          Case{"demo", {"demo"}, 40}}) {
        SCOPED_TRACE(c.what);
        const Stopped s = runAndSignal(work(), tmp(), c.args, {kWriteBlock, c.atBlock, ""}, {SIGINT, SIGINT});
        EXPECT_EQ(s.code, 130) << s.err;
        EXPECT_NE(s.err.find("stopped at once"), std::string::npos) << s.err;
        EXPECT_TRUE(names(tmp()).empty()) << names(tmp()).front();
    }
}

}  // namespace
