// The POSIX serial port on a real pseudo-terminal.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cstdarg>
#include <optional>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "link_core.hpp"
#include "pty_peer.hpp"
#include "serial_port.hpp"

// A serial driver's flags for the port code in this program: while
// `driverFlags` holds a value, TIOCGSERIAL and TIOCSSERIAL on any descriptor
// read and write it (a pseudo-terminal has no such settings). Every other
// request goes to the system.
namespace {
std::optional<int> driverFlags;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (driverFlags && (request == TIOCGSERIAL || request == TIOCSSERIAL)) {
        auto* serial = static_cast<serial_struct*>(argument);
        if (request == TIOCGSERIAL) {
            *serial = serial_struct{};
            serial->flags = *driverFlags;
        } else {
            driverFlags = serial->flags;
        }
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto system = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    return system(fd, request, argument);
}

namespace wirelane::testing {
namespace {

// Asks the driver for low latency while open, and leaves the driver's flags
// as it found them when it closes.
TEST(PosixSerialPort, PutsTheDriverFlagsBackWhenItCloses) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    for (const int before : {ASYNC_SKIP_TEST, ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY}) {
        SCOPED_TRACE(before);
        driverFlags = before;
        auto port = createSerialPort();
        ASSERT_TRUE(port->open(peer.devicePath16()));
        EXPECT_EQ(*driverFlags, before | ASYNC_LOW_LATENCY);
        port->close();
        EXPECT_EQ(*driverFlags, before);
    }
    driverFlags.reset();
}

TEST(PosixSerialPort, OpensExclusively) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    auto first = createSerialPort();
    auto second = createSerialPort();
    ASSERT_TRUE(first->open(peer.devicePath16()));
    EXPECT_FALSE(second->open(peer.devicePath16()));
    EXPECT_FALSE(second->isOpen());
    first->close();
    EXPECT_TRUE(second->open(peer.devicePath16()));
}

TEST(PosixSerialPort, AFileThatIsNoTerminalFailsAtTheSettingsStep) {
    const auto path = std::filesystem::temp_directory_path() / ("wirelane-not-a-tty-" + std::to_string(::getpid()));
    std::ofstream(path) << "x";
    const std::string p = path.string();
    auto port = createSerialPort();
    LinkState state(*port, systemClock());
    setPort(state, std::u16string(p.begin(), p.end()), {9600, 8, 0, 0});
    EXPECT_FALSE(openPort(state));
    EXPECT_TRUE(state.port.isOpen());  // left for the caller to close
    closePort(state);
    std::filesystem::remove(path);
}

TEST(PosixSerialPort, AppliesLineSettingsAndRefusesImpossibleOnes) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    auto port = createSerialPort();
    ASSERT_TRUE(port->open(peer.devicePath16()));
    struct Case {
        PortSettings settings;
        bool ok;
    } cases[] = {
        {{9600, 8, 0, 0}, true},   {{115200, 7, 2, 2}, true}, {{250000, 8, 1, 0}, true},  // a non-standard rate
        {{31250, 5, 3, 0}, true},  {{1200, 6, 4, 2}, true},   {{9600, 8, 0, 1}, false},   // 1.5 stop bits
        {{9600, 9, 0, 0}, false},  {{9600, 4, 0, 0}, false},  {{9600, 8, 5, 0}, false},
        {{0, 8, 0, 0}, false},
    };
    for (const auto& c : cases) {
        PortSettings current;
        ASSERT_TRUE(port->readSettings(current));
        EXPECT_EQ(port->writeSettings(c.settings), c.ok) << c.settings.baudRate;
        if (!c.ok) continue;
        PortSettings back;
        ASSERT_TRUE(port->readSettings(back));
        EXPECT_EQ(back.baudRate, c.settings.baudRate);
        EXPECT_EQ(back.stopBits, c.settings.stopBits);
        // A pseudo-terminal always reports 8 data bits without parity.
    }
}

TEST(PosixSerialPort, TheLineIsRawAndBinary) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    auto port = createSerialPort();
    LinkState state(*port, systemClock());
    setPort(state, peer.devicePath16(), {115200, 8, 0, 0});
    ASSERT_TRUE(openPort(state));
    // Bytes a cooked terminal would translate, swallow or act on.
    const Bytes all = {0x0D, 0x0A, 0x03, 0x04, 0x11, 0x13, 0x1A, 0x7F, 0x00, 0xFF, 0x1C, 0x15};
    peer.send(all);
    uint8_t in[12];
    EXPECT_TRUE(rxData(state, in, sizeof in));
    EXPECT_EQ(Bytes(in, in + sizeof in), all);
    EXPECT_TRUE(txData(state, all.data(), static_cast<uint32_t>(all.size())));
    closePort(state);
    EXPECT_EQ(peer.finish(), Bytes{});  // nothing echoed back to the device
}

TEST(PosixSerialPort, WaitingForASilentDeviceLeavesTheProcessorIdle) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    auto port = createSerialPort();
    LinkState state(*port, systemClock());
    setPort(state, peer.devicePath16(), {115200, 8, 0, 0});
    ASSERT_TRUE(openPort(state));
    setTimeOut(state, 400);
    const auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = cpu();
    uint8_t byte;
    EXPECT_FALSE(rxData(state, &byte, 1));
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_GE(wall, std::chrono::milliseconds(390));
    // A spinning wait would use the whole 400 ms.
    EXPECT_LT(cpu() - cpuStart, std::chrono::milliseconds(200));
    closePort(state);
}

}  // namespace
}  // namespace wirelane::testing
