// The POSIX serial port on a real pseudo-terminal.
#include <asm/termbits.h>
#include <dlfcn.h>
#include <fcntl.h>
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
// read and write it (a pseudo-terminal has no such settings). While
// `keepRateAbove` holds a value, a TCSETS2 asking for a higher rate keeps
// the rate the terminal had, and takes the rest: what the 8250 does with a
// rate beyond its clock (a pseudo-terminal takes any rate). Every other
// request goes to the system.
namespace {
std::optional<int> driverFlags;
std::optional<unsigned> keepRateAbove;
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
    if (keepRateAbove && request == TCSETS2 && static_cast<termios2*>(argument)->c_ospeed > *keepRateAbove) {
        termios2 now{};
        if (system(fd, TCGETS2, &now) != 0) return -1;
        termios2 t = *static_cast<termios2*>(argument);
        t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD | (CBAUD << IBSHIFT))) |
                    (now.c_cflag & tcflag_t(CBAUD | (CBAUD << IBSHIFT)));
        t.c_ispeed = now.c_ispeed;
        t.c_ospeed = now.c_ospeed;
        return system(fd, TCSETS2, &t);
    }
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

// Bytes that came while nobody had the port open (a reply that a killed
// program never read) are gone when it opens: the next link reads only its
// own reply, as with a new Win32 handle.
TEST(PosixSerialPort, OpensWithNothingLeftFromBefore) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    auto port = createSerialPort();
    {
        // The line as a link leaves it (raw), then closed.
        ASSERT_TRUE(port->open(peer.devicePath16()));
        PortSettings current;
        ASSERT_TRUE(port->readSettings(current));
        ASSERT_TRUE(port->writeSettings({115200, 8, 0, 0}));
        port->close();
    }
    peer.send({0xA5, 0x95});
    // The bytes are in the terminal's queue before the port opens again.
    const int look = ::open(peer.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(look, 0);
    int waiting = 0;
    for (int i = 0; i < 1000 && waiting < 2; ++i) {
        ASSERT_EQ(::ioctl(look, FIONREAD, &waiting), 0);
        if (waiting < 2) ::usleep(1000);
    }
    ::close(look);
    ASSERT_EQ(waiting, 2);
    ASSERT_TRUE(port->open(peer.devicePath16()));
    uint32_t count = 99;
    ASSERT_TRUE(port->waitingBytes(count));
    EXPECT_EQ(count, 0u);
    // What comes after the open is kept.
    peer.send({0xA5, 0x82});
    uint8_t got[2] = {};
    uint32_t read = 0;
    ASSERT_TRUE(port->waitForInput(2000));
    ASSERT_TRUE(port->read(got, 2, read));
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(got[1], 0x82);
}

TEST(PosixSerialPort, AFileThatIsNoTerminalFailsAtTheSettingsStep) {
    const auto path = std::filesystem::temp_directory_path() / ("wirelane-not-a-tty-" + std::to_string(::getpid()));
    std::ofstream(path) << "x";
    const std::string p = path.string();
    auto port = createSerialPort();
    LinkState state(*port, systemClock());
    setPort(state, std::u16string(p.begin(), p.end()), {9600, 8, 0, 0});
    EXPECT_FALSE(openPort(state));
    EXPECT_EQ(port->systemError(), ENOTTY);
    EXPECT_TRUE(state.port.isOpen());  // left for the caller to close
    closePort(state);
    std::filesystem::remove(path);
}

TEST(PosixSerialPort, AppliesLineSettingsAndRefusesImpossibleOnes) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    auto port = createSerialPort();
    ASSERT_TRUE(port->open(peer.devicePath16()));
    // A pseudo-terminal's driver keeps 8 data bits without parity whatever
    // it is given: the settings read back say so, and the port refuses them.
    struct Case {
        PortSettings settings;
        bool ok;
    } cases[] = {
        {{9600, 8, 0, 0}, true},   {{115200, 8, 0, 2}, true}, {{250000, 8, 0, 0}, true},  // a non-standard rate
        {{115200, 7, 2, 2}, false}, {{250000, 8, 1, 0}, false}, {{31250, 5, 3, 0}, false},  // not kept by a pty
        {{1200, 6, 4, 2}, false},  {{9600, 8, 0, 1}, false},   // 1.5 stop bits
        {{9600, 9, 0, 0}, false},  {{9600, 4, 0, 0}, false},  {{9600, 8, 5, 0}, false},
        {{0, 8, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.baudRate);
        PortSettings current;
        ASSERT_TRUE(port->readSettings(current));
        EXPECT_EQ(port->writeSettings(c.settings), c.ok);
        EXPECT_EQ(port->systemError(), c.ok ? 0 : EINVAL);
        if (!c.ok) continue;
        PortSettings back;
        ASSERT_TRUE(port->readSettings(back));
        EXPECT_EQ(back.baudRate, c.settings.baudRate);
        EXPECT_EQ(back.stopBits, c.settings.stopBits);
    }
}

// A driver that takes the call and keeps its old rate (the 8250 asked for
// more than its clock gives) fails the open's settings step, with EINVAL as
// the reason; a rate it does run opens.
TEST(PosixSerialPort, ARateTheDriverKeptOldFailsTheOpen) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    auto port = createSerialPort();
    LinkState state(*port, systemClock());
    keepRateAbove = 115200;
    setPort(state, peer.devicePath16(), {57600, 8, 0, 0});
    EXPECT_TRUE(openPort(state));
    EXPECT_EQ(port->systemError(), 0);
    closePort(state);
    setPort(state, peer.devicePath16(), {230400, 8, 0, 0});
    EXPECT_FALSE(openPort(state));
    EXPECT_EQ(port->systemError(), EINVAL);
    PortSettings line;
    ASSERT_TRUE(port->readSettings(line));
    EXPECT_EQ(line.baudRate, 57600u);  // what the line really runs at
    closePort(state);
    keepRateAbove.reset();
    EXPECT_TRUE(openPort(state));
    closePort(state);
}

// Which rates a driver's rounding may leave: within 2% of the one asked for.
TEST(SettingsApplied, ARateWithinWhatAReceiverToleratesAndTheOtherFieldsExactly) {
    struct Case {
        PortSettings asked, got;
        bool applied;
    } cases[] = {
        {{115200, 8, 0, 0}, {115200, 8, 0, 0}, true},  {{115200, 8, 0, 0}, {115384, 8, 0, 0}, true},
        {{250000, 8, 0, 0}, {245000, 8, 0, 0}, true},  {{250000, 8, 0, 0}, {256000, 8, 0, 0}, false},
        {{230400, 8, 0, 0}, {57600, 8, 0, 0}, false},  {{9600, 8, 0, 0}, {0, 8, 0, 0}, false},
        {{9600, 7, 2, 0}, {9600, 8, 0, 0}, false},     {{9600, 8, 3, 0}, {9600, 8, 1, 0}, false},
        {{9600, 8, 0, 2}, {9600, 8, 0, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(settingsApplied(c.asked, c.got), c.applied) << c.asked.baudRate << " got " << c.got.baudRate;
}

// The terminal's exclusive mode is cleared at close only when this port set
// it: another program's stays. Root opens a port in exclusive mode anyway;
// anyone else is refused.
TEST(PosixSerialPort, KeepsAnotherProgramsExclusiveMode) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ready());
    const int other = ::open(peer.devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    auto exclusive = [&] {
        int on = -1;
        EXPECT_EQ(::ioctl(other, TIOCGEXCL, &on), 0);
        return on;
    };
    auto port = createSerialPort();
    // Not set before: this port sets it and clears it.
    ASSERT_TRUE(port->open(peer.devicePath16()));
    EXPECT_EQ(exclusive(), 1);
    port->close();
    EXPECT_EQ(exclusive(), 0);

    ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
    if (::geteuid() == 0) {
        ASSERT_TRUE(port->open(peer.devicePath16()));
        port->close();
    } else {
        EXPECT_FALSE(port->open(peer.devicePath16()));
        EXPECT_EQ(port->systemError(), EBUSY);
    }
    EXPECT_EQ(exclusive(), 1);
    ::close(other);
}

// A device that goes away mid-transfer (the emulator's side of the
// pseudo-terminal closed, as an unplugged adapter hangs up) fails the
// receive and the send with the system's reason kept.
TEST(PosixSerialPort, AVanishedDeviceFailsWithTheSystemsReason) {
    for (const bool receive : {true, false}) {
        SCOPED_TRACE(receive ? "receive" : "send");
        auto peer = std::make_unique<PtyPeer>();
        ASSERT_TRUE(peer->ready());
        auto port = createSerialPort();
        LinkState state(*port, systemClock());
        setPort(state, peer->devicePath16(), {115200, 8, 0, 0});
        ASSERT_TRUE(openPort(state));
        EXPECT_EQ(port->systemError(), 0);
        peer.reset();  // the master side closes
        uint8_t bytes[4] = {1, 2, 3, 4};
        if (receive)
            EXPECT_FALSE(rxData(state, bytes, sizeof bytes));
        else
            EXPECT_FALSE(txData(state, bytes, sizeof bytes));
        EXPECT_EQ(port->systemError(), EIO);
        closePort(state);
        EXPECT_EQ(port->systemError(), EIO);  // kept after the close, for the caller to ask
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
