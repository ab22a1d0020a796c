// Why a port did not open, as scanlink words it: the system error's meaning,
// the processes that hold the port (a real holder on a pseudo-terminal) and
// the group to join.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "cli.hpp"
#include "device/guards.hpp"
#include "e2e_support.hpp"
#include "ports/open_reason.hpp"

namespace {

using scanlink::PortProblem;

TEST(PortDevicePath, NamesTheDeviceThatTheLinkLibraryOpens) {
    const std::pair<std::string, std::string> cases[] = {
        {"COM1", "/dev/ttyS0"},         {"\\\\.\\com12", "/dev/ttyS11"},
        {"/dev/pts/3", "/dev/pts/3"},   {"\\\\.\\/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"ttyACM1", "/dev/ttyACM1"},    {"COM0", "/dev/COM0"},
        {"COM01", "/dev/COM01"},        {"COM1x", "/dev/COM1x"},
        {"", ""},                       {"\\\\.\\", ""},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(scanlink::portDevicePath(name), path) << name;
}

TEST(PortReason, SystemErrorsMapToWhatTheUserCanDo) {
    const struct {
        int error;
        PortProblem problem;
        const char* says;
    } cases[] = {
        {ENOENT, PortProblem::Missing, "it does not exist (/dev/ttyUSB7;"},
        {ENODEV, PortProblem::Missing, "it does not exist"},
        {ENXIO, PortProblem::Missing, "it does not exist"},
        {EBUSY, PortProblem::InUse, "another program is using it"},
        {EWOULDBLOCK, PortProblem::InUse, "another program is using it"},
        {EACCES, PortProblem::NoPermission, "no permission"},
        {EPERM, PortProblem::NoPermission, "no permission"},
        {EIO, PortProblem::Other, std::strerror(EIO)},
        {0, PortProblem::None, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanlink::classifyPortError(c.error), c.problem) << c.error;
        const std::string reason = scanlink::portOpenReason("ttyUSB7", c.error);
        EXPECT_EQ(reason.rfind(c.says, 0), 0u) << c.error << ": " << reason;
    }
}

// A pseudo-terminal's device side held open by a child process that runs
// "sleep", and by this process too.
class HeldPort : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        char name[128] = {};
        ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        device_ = name;
        own_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(own_, 0);
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY);  // kept across exec
            if (fd < 0) ::_exit(127);
            ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && comm(child_) != "sleep"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(comm(child_), "sleep");
    }
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            ::waitpid(child_, nullptr, 0);
        }
        if (own_ >= 0) ::close(own_);
        if (master_ >= 0) ::close(master_);
    }
    static std::string comm(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }

    int master_ = -1;
    int own_ = -1;
    pid_t child_ = -1;
    std::string device_;
};

TEST_F(HeldPort, TheHolderIsNamedWithItsProcessIdAndThisProcessIsLeftOut) {
    const auto holders = scanlink::portHolders(device_);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, child_);
    EXPECT_EQ(holders[0].program, "sleep");
    EXPECT_EQ(scanlink::portOpenReason(device_, EBUSY),
              "another program is using it: sleep (pid " + std::to_string(child_) + ")");

    // Once it is gone, nobody is named.
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    EXPECT_TRUE(scanlink::portHolders(device_).empty());
    EXPECT_EQ(scanlink::portOpenReason(device_, EBUSY).find("(pid"), std::string::npos);
    // Nor for a device that nobody has open, or a name that is no device.
    EXPECT_TRUE(scanlink::portHolders("/dev/null/x").empty());
}

// A port that opens but where no scanner answers: scanlink names the other
// programs that have it open, since they may be taking the replies.
TEST_F(HeldPort, ASilentPortNamesTheOtherProgramsThatHaveItOpen) {
    e2e::TempDir dir;
    const std::string sleeper = "sleep (pid " + std::to_string(child_) + ")";
    // This process holds it too.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", device_, "detect"},
                                                  {"--port", device_, "--model", "Q580", "delete", "2"}}) {
        const e2e::Outcome r = e2e::runScanlink(dir.path(), args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(sleeper), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("also have it open for reading and may take the scanner's replies"), std::string::npos)
            << r.err;
    }
}

// Only a program that can read the port may take the scanner's replies; one
// that opened it for writing alone is said to have it open, no more.
TEST_F(HeldPort, OnlyAReaderIsSaidToMayTakeTheReplies) {
    ::close(own_);
    own_ = -1;
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open(device_.c_str(), O_WRONLY | O_NOCTTY);  // kept across exec
        if (fd < 0) ::_exit(127);
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 500 && comm(writer) != "sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto holders = scanlink::portHolders(device_);
    const std::string note = scanlink::otherHoldersNote(device_);
    ::kill(writer, SIGTERM);
    ::waitpid(writer, nullptr, 0);
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(note, "; sleep (pid " + std::to_string(child_) +
                        ") also has it open for reading and may take the scanner's replies; sleep (pid " +
                        std::to_string(writer) + ") also has it open");
}

// A process named in the port's lock file holds it even without the device
// open.
TEST_F(HeldPort, TheLockFilesHolderIsNamed) {
    const std::string base = device_.substr(device_.find_last_of('/') + 1);
    const std::string lock = "/run/lock/LCK.." + base;
    {
        std::ofstream out(lock);
        if (!out) GTEST_SKIP() << "cannot write " << lock;
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getppid()));
        out << text;
    }
    const auto holders = scanlink::portHolders(device_);
    std::remove(lock.c_str());
    std::vector<long> pids;
    for (const auto& h : holders) pids.push_back(h.pid);
    std::vector<long> expected = {child_, ::getppid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
}

// No permission: the group that owns the device is the one to join, unless
// the device does not let its group in, the process is already in it, or the
// group is root's.
TEST(PortReason, NoPermissionNamesTheDevicesGroup) {
    e2e::TempDir dir;
    const std::string device = (dir.path() / "ttyFAKE0").string();
    e2e::writeBytes(device, {});
    const group* dialout = ::getgrnam("dialout");
    const group* own = ::getgrgid(::getegid());
    const struct {
        gid_t group;
        mode_t mode;
        std::string says;
    } cases[] = {
        {0, 0660, "no permission: ask for read and write access to " + device + " (or run as its owner)"},
        {dialout != nullptr ? dialout->gr_gid : 0, 0660,
         "no permission: join the group 'dialout' that owns " + device +
             " (sudo usermod -aG dialout $USER), then log in again"},
        {dialout != nullptr ? dialout->gr_gid : 0, 0600,
         "no permission: " + device + " does not let its group 'dialout' read and write it"},
        {::getegid(), 0660,
         "no permission, although this process is in the group '" + std::string(own ? own->gr_name : "") +
             "' that owns " + device},
    };
    int checked = 0;
    for (const auto& c : cases) {
        // Only root may hand a file to a group it is not in; the process's
        // own group is root's when it runs as root.
        if (::chown(device.c_str(), static_cast<uid_t>(-1), c.group) != 0) continue;
        if (c.says.find("although") != std::string::npos && c.group == 0) continue;
        if (c.says.find("dialout") != std::string::npos &&
            (dialout == nullptr || c.group != dialout->gr_gid || ::getegid() == dialout->gr_gid))
            continue;
        ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
        EXPECT_EQ(scanlink::portOpenReason(device, EACCES), c.says);
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no case could be set up here";
}

}  // namespace
