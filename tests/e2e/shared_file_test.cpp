// One PC file in the hands of several processes: two single commands that
// send it at once, and a file that another program holds locked (as the
// transfer library holds a file it reads or writes). The commands send
// private copies, so only what writes into the user's file itself can be
// stopped by a holder, and then the holder is named.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Emulator;
using e2e::Outcome;

// The file locked by this process for the life of the object, the way the
// transfer library locks a PC file it opens.
class Held {
public:
    explicit Held(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR)) {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~Held() {
        if (fd_ >= 0) ::close(fd_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

class SharedFile : public e2e::ScanlinkCli {
protected:
    void SetUp() override {
        e2e::writeBytes(tmp_ / "program.bin", e2e::programFile(9000, 0x0015, 5));
    }
    void startEmulators(const std::vector<std::string>& args = {}) {
        emulators_.clear();
        for (const char* name : {"a", "b"}) {
            emulators_.push_back(std::make_unique<Emulator>("Q580", tmp_ / (std::string("store-") + name),
                                                            tmp_ / (std::string("port-") + name), args,
                                                            tmp_ / (std::string("sim-") + name + ".log")));
            ASSERT_TRUE(emulators_.back()->ready());
        }
    }
    std::string port(const char* name) const { return path(std::string("port-") + name); }
    std::vector<uint8_t> held(const char* name) const {
        return e2e::readBytes(tmp_ / (std::string("store-") + name) / "Q580.EXE");
    }
    // No private copy is left in the temporary folder (TMPDIR is the test's).
    void expectNoCopiesLeft() const {
        for (const auto& entry : fs::directory_iterator(tmp_ / "tmp"))
            ADD_FAILURE() << "left behind: " << entry.path();
    }

    std::vector<std::unique_ptr<Emulator>> emulators_;
};

// Started at once from two terminals: both get the file to their scanner.
TEST_F(SharedFile, TwoWritesOfOneFileToTwoScannersAtOnceBothSucceed) {
    // The first data blocks wait (within the reply window), so that each
    // transfer holds its file for most of a second.
    std::vector<std::string> slow;
    for (int block = 1; block <= 60; ++block) slow.insert(slow.end(), {"--fault", "WriteData#" + std::to_string(block) + ":delay=15"});
    startEmulators(slow);
    fs::create_directories(tmp_ / "tmp");
    const e2e::ScopedEnv temp("TMPDIR", path("tmp"));
    for (const char* command : {"write", "verify"}) {
        SCOPED_TRACE(command);
        fs::create_directories(tmp_ / "a");
        fs::create_directories(tmp_ / "b");
        Outcome a{}, b{};
        std::thread first([&] { a = e2e::runScanlink(tmp_ / "a", {"--port", port("a"), command, "0", path("program.bin")}); });
        std::thread second([&] { b = e2e::runScanlink(tmp_ / "b", {"--port", port("b"), command, "0", path("program.bin")}); });
        first.join();
        second.join();
        EXPECT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(b.code, 0) << b.err;
        // Both hold the whole image (verify compares it byte by byte).
        EXPECT_EQ(held("a").size(), 237568u);
        EXPECT_EQ(held("a"), held("b"));
        expectNoCopiesLeft();
    }
}

// While another program holds the file (as another command's library did),
// write and verify still send it: what they send is a copy.
TEST_F(SharedFile, AFileAnotherProgramHoldsIsStillWrittenAndVerified) {
    startEmulators();
    fs::create_directories(tmp_ / "tmp");
    const e2e::ScopedEnv temp("TMPDIR", path("tmp"));
    const Held holder(tmp_ / "program.bin");
    ASSERT_TRUE(holder.locked());
    for (const char* command : {"write", "verify"}) {
        SCOPED_TRACE(command);
        const Outcome r = run({"--port", port("a"), "--json", command, "0", path("program.bin")});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        // The history's note of the file: its own name, the bytes sent.
        EXPECT_EQ(r.json()["file"], path("program.bin")) << r.out;
        expectNoCopiesLeft();
    }
}

// A read into a file that another program holds cannot open it: the
// library's message, and who holds the file; the file keeps its bytes.
TEST_F(SharedFile, AReadIntoAFileAnotherProgramHoldsNamesTheHolder) {
    startEmulators();
    ASSERT_EQ(run({"--port", port("a"), "write", "0", path("program.bin")}).code, 0);
    const std::vector<uint8_t> old = e2e::pattern(700, 3);
    e2e::writeBytes(tmp_ / "back.bin", old);
    const Held holder(tmp_ / "back.bin");
    ASSERT_TRUE(holder.locked());
    const Outcome r = run({"--port", port("a"), "read", "0", path("back.bin")});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("read failed: Can't not open file!"), std::string::npos) << r.err;
    const std::string holderText =
        path("back.bin") + " is held by another program: e2e_tests (pid " + std::to_string(::getpid()) + ")";
    EXPECT_NE(r.err.find(holderText), std::string::npos) << r.err;
    EXPECT_EQ(e2e::readBytes(tmp_ / "back.bin"), old);
}

// A write killed outright (SIGKILL) cannot remove its private copy; the
// next write removes it, and leaves a live process's alone.
TEST_F(SharedFile, AKilledWritesCopyGoesWithTheNextWrite) {
    std::vector<std::string> slow;
    for (int block = 1; block <= 60; ++block) slow.insert(slow.end(), {"--fault", "WriteData#" + std::to_string(block) + ":delay=15"});
    startEmulators(slow);
    fs::create_directories(tmp_ / "tmp");
    const e2e::ScopedEnv temp("TMPDIR", path("tmp"));
    auto start = [&](const std::string& port) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string program = (scanlink::programDir() / "scanlink").string();
            const std::string file = path("program.bin");
            ::execl(program.c_str(), program.c_str(), "--port", port.c_str(), "write", "0", file.c_str(), nullptr);
            ::_exit(127);
        }
        return pid;
    };
    auto copies = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp_ / "tmp")) found.push_back(entry.path());
        return found;
    };
    auto awaitCopies = [&](size_t count) {
        for (int i = 0; i < 500 && copies().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return copies();
    };
    const pid_t killed = start(port("a"));
    const std::vector<fs::path> left = awaitCopies(1);
    ASSERT_EQ(left.size(), 1u);
    ::kill(killed, SIGKILL);
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_TRUE(fs::exists(left[0]));

    // A live process's folder of the kind (this test's) stays.
    const fs::path live = tmp_ / "tmp" / ("scanlink-write-" + std::to_string(::getpid()) + "-0123456789abcdef");
    fs::create_directory(live);
    const Outcome next = run({"--port", port("a"), "write", "0", path("program.bin")});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::is_directory(live));
    fs::remove(live);
    expectNoCopiesLeft();
}

}  // namespace
