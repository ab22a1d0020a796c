// The checks scanlink makes before it changes a scanner, seen as a user sees
// them: the message, the exit code, the frames sent (--trace) and the
// emulator's store, which must hold exactly what it held before.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "device/guards.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using e2e::Outcome;
using e2e::readText;

// Every file of a store folder with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        files[entry.path().filename().string()] = e2e::readBytes(entry.path());
    return files;
}

// Whether the trace shows a request that changes a device file.
bool changedTheDevice(const std::string& trace) {
    for (const char* request : {"-> Delete_File", "-> Write_File", "-> WriteData"})
        if (trace.find(request) != std::string::npos) return true;
    return false;
}

class Guards : public e2e::ScanlinkCli {
protected:
    // A Q580 store holding a program and the data file of index 1.
    void fillStore() {
        e2e::writeBytes(tmp_ / "program.bin", e2e::programFile(9000, 0x0015, 3));
        e2e::writeBytes(tmp_ / "table.dat", e2e::pattern(1500, 4));
        ASSERT_EQ(run({"--sim", "--store", store(), "write", "0", path("program.bin")}).code, 0);
        ASSERT_EQ(run({"--sim", "--store", store(), "write", "1", path("table.dat")}).code, 0);
    }
    std::string store() const { return path("store"); }
};

TEST_F(Guards, AFileLargerThanItsRegionIsRefusedBeforeTheDeviceIsTouched) {
    fillStore();
    const auto before = snapshot(store());
    ASSERT_EQ(before.size(), 2u);
    // One byte more than the region: the program's 237568 bytes, a data
    // file's 2048.
    e2e::writeBytes(tmp_ / "big.bin", e2e::programFile(0x3A000 + 1, 0x0015, 5));
    e2e::writeBytes(tmp_ / "big.dat", e2e::pattern(2048 + 1, 6));
    const std::string big = path("big.bin");
    const std::string bigData = path("big.dat");
    const struct {
        std::vector<std::string> args;
        const char* says;
        bool detects;  // without --model the device is asked for its model first
    } cases[] = {
        {{"--model", "Q580", "write", "0", big}, "237569 bytes, larger than the 237568-byte region of Q580.EXE", false},
        {{"write", "0", big}, "larger than the 237568-byte region of Q580.EXE (index 0 of the Q580)", true},
        {{"--model", "Q580", "write", "1", bigData}, "2049 bytes, larger than the 2048-byte region of Q580T.DAT", false},
        {{"--ex-type", "write", "4", bigData}, "larger than the 2048-byte region of Q580S.DAT", true},
        {{"--model", "Q580", "verify", "0", big}, "larger than the 237568-byte region of Q580.EXE", false},
        {{"verify", "1", bigData}, "larger than the 2048-byte region of Q580T.DAT", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--sim", "--store", store(), "--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(changedTheDevice(r.err)) << r.err;
        // With the model given, not even a link frame goes out.
        if (!c.detects) {
            EXPECT_EQ(r.err.find("-> "), std::string::npos) << r.err;
        }
        EXPECT_EQ(snapshot(store()), before) << c.says;
    }

    // A file that fills its region exactly goes in.
    e2e::writeBytes(tmp_ / "full.dat", e2e::pattern(2048, 7));
    const Outcome r = run({"--sim", "--store", store(), "--json", "write", "1", path("full.dat")});
    EXPECT_EQ(r.code, 0) << r.err;
    const Bytes stored = e2e::readBytes(fs::path(store()) / "Q580T.DAT");
    const Bytes sent = e2e::readBytes(tmp_ / "full.dat");
    ASSERT_EQ(stored.size(), 2048u);
    EXPECT_TRUE(std::equal(stored.begin() + 64, stored.end(), sent.begin() + 64));
}

TEST_F(Guards, ADataFileForAScannerWithoutAProgramAsksForTheProgramFirst) {
    // The device holds a data file but no program.
    fs::create_directories(store());
    const Bytes table = e2e::pattern(2048, 8);
    e2e::writeBytes(fs::path(store()) / "Q580T.DAT", table);
    e2e::writeBytes(tmp_ / "t.dat", e2e::pattern(1000, 9));
    const std::string file = path("t.dat");
    const std::vector<std::vector<std::string>> commands = {
        {"write", "1", file},
        {"--model", "Q580", "write", "1", file},
        {"verify", "1", file},
        {"--model", "Q580", "--json", "write", "4", file},
    };
    for (const auto& command : commands) {
        std::vector<std::string> args = {"--sim", "--store", store(), "--trace"};
        args.insert(args.end(), command.begin(), command.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(scanlink::kNoProgramMessage), std::string::npos) << r.err;
        EXPECT_FALSE(changedTheDevice(r.err)) << r.err;
        EXPECT_EQ(snapshot(store()), (std::map<std::string, Bytes>{{"Q580T.DAT", table}}));
        if (command[2] == "--json") {
            EXPECT_EQ(r.json()["ok"], false);
            EXPECT_EQ(r.json()["error"], std::string(scanlink::kNoProgramMessage));
        }
    }

    // The program itself is never refused for want of one, and after it
    // the data file goes in.
    e2e::writeBytes(tmp_ / "p.bin", e2e::programFile(5000, 0x0015, 10));
    Outcome r = run({"--sim", "--store", store(), "write", "0", path("p.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = run({"--sim", "--store", store(), "write", "1", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(e2e::readBytes(fs::path(store()) / "Q580T.DAT"), table);
}

// A device whose program head cannot be read (its reply to the head's block
// is an error) is left alone too, with the link error named.
TEST_F(Guards, AProgramHeadThatCannotBeReadStopsADataFileBeforeTheDeviceChanges) {
    fillStore();
    const auto before = snapshot(store());
    e2e::Emulator device("Q580", store(), path("scanner"), {"--fault", "ReadData#1:error=0x8A"}, tmp_ / "sim.log");
    ASSERT_TRUE(device.ready()) << readText(tmp_ / "sim.log");
    const Outcome r = run({"--port", path("scanner"), "--trace", "write", "1", path("table.dat")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("the head of the scanner's program could not be read (link error 138)"), std::string::npos)
        << r.err;
    EXPECT_FALSE(changedTheDevice(r.err)) << r.err;
    device.stop();
    EXPECT_EQ(snapshot(store()), before);
}

// A port that another program holds: the message names that program and
// its process id.
TEST_F(Guards, APortInUseNamesTheProgramThatHoldsIt) {
    e2e::Emulator device("Q580", store(), path("scanner"), {}, tmp_ / "sim.log");
    ASSERT_TRUE(device.ready()) << readText(tmp_ / "sim.log");
    // A holder as a second Wirelane host would be: the port open with an
    // exclusive lock, in a process called "sleep".
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(path("scanner").c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(127);
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{holder};
    // Wait until the holder runs "sleep" with the lock taken.
    for (int i = 0; i < 500 && readText("/proc/" + std::to_string(holder) + "/comm") != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", path("scanner"), "detect"},
                                                  {"--port", path("scanner"), "--model", "Q580", "clock", "get"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("cannot open " + path("scanner") + ": another program is using it"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("sleep (pid " + std::to_string(holder) + ")"), std::string::npos) << r.err;
    }
}

}  // namespace
