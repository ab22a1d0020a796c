// The kernel's device event messages, as a NETLINK_KOBJECT_UEVENT socket
// gives them: which ones are a terminal device added or removed, and its
// node's path; and what a watch does with the events. The real events are
// met in the virtual machine rig (tests/vm/rig.py).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports/hotplug.hpp"
#include "run/watch.hpp"

namespace {

using scanlink::PortEvent;
using Kind = PortEvent::Kind;

// A message from its fields, each ended by a NUL byte as on the socket.
std::string message(std::initializer_list<std::string> fields) {
    // Example: the fields "a" and "b" give the four bytes a, NUL, b, NUL. An empty list gives an
    // empty string.
    std::string m;
    for (const std::string& f : fields) {
        m += f;
        // The NUL is added as a char. Written as the string literal "\0" it would add nothing,
        // since += on a C string stops at its first NUL.
        m += '\0';
    }
    return m;
}

// One row of the table below: the text shown when the row fails, the raw bytes of a message, and
// the event that must come out of it. An empty optional means the message must give no event.
struct Case {
    const char* what;
    std::string message;
    std::optional<PortEvent> expected;
};

// The NULs inside split the fields as in a real message, but nothing written here ends the last
// one. The compiler still adds its own NUL after the literal, so the row that uses this array
// takes sizeof minus one. It passes the length as well, because a std::string made from the
// pointer alone would stop after the header.
constexpr char kUnended[] = "add@/x/tty/ttyUSB1\0ACTION=add\0SUBSYSTEM=tty\0DEVNAME=ttyUSB1";

// Runs each message of the table through parseUevent. The first rows must give an event with the
// node's full path, DEVNAME=ttyUSB0 becoming /dev/ttyUSB0. The later ones each have something that
// rules an event out, such as another subsystem, another action, no DEVNAME, or a name that must
// not be joined to /dev.
TEST(Uevent, TerminalDevicesAddedAndRemovedAreTheOnlyEvents) {
    const std::string usbTty = "/devices/pci0000:00/0000:00:04.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0";
    const Case cases[] = {
        {"an FTDI adapter's port appears",
         message({"add@" + usbTty, "ACTION=add", "DEVPATH=" + usbTty, "SUBSYSTEM=tty", "MAJOR=188", "MINOR=0",
                  "DEVNAME=ttyUSB0", "SEQNUM=1812"}),
         PortEvent{Kind::Added, "/dev/ttyUSB0"}},
        {"it goes",
         message({"remove@" + usbTty, "ACTION=remove", "DEVPATH=" + usbTty, "SUBSYSTEM=tty", "MAJOR=188", "MINOR=0",
                  "DEVNAME=ttyUSB0", "SEQNUM=1830"}),
         PortEvent{Kind::Removed, "/dev/ttyUSB0"}},
        {"a CDC ACM modem, fields in another order",
         message({"add@/devices/pci0000:00/usb1/1-2/1-2:1.0/tty/ttyACM3", "SEQNUM=7", "DEVNAME=ttyACM3",
                  "SUBSYSTEM=tty", "ACTION=add", "DEVPATH=/devices/pci0000:00/usb1/1-2/1-2:1.0/tty/ttyACM3"}),
         PortEvent{Kind::Added, "/dev/ttyACM3"}},
        {"a UART", message({"add@/devices/platform/serial8250/tty/ttyS1", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyS1"}),
         PortEvent{Kind::Added, "/dev/ttyS1"}},
        {"the last field without its NUL",
         std::string(kUnended, sizeof kUnended - 1),
         PortEvent{Kind::Added, "/dev/ttyUSB1"}},
        {"the adapter's USB interface, not a terminal",
         message({"add@/devices/pci0000:00/usb1/1-1/1-1:1.0", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface",
                  "DRIVER=ftdi_sio"}),
         std::nullopt},
        {"the usb-serial port device (no node)",
         message({"add@/devices/usb1/1-1/1-1:1.0/ttyUSB0", "ACTION=add", "SUBSYSTEM=usb-serial"}), std::nullopt},
        {"a driver bound", message({"bind@/devices/x/tty/ttyUSB0", "ACTION=bind", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0"}),
         std::nullopt},
        {"a change", message({"change@/devices/x/tty/ttyS0", "ACTION=change", "SUBSYSTEM=tty", "DEVNAME=ttyS0"}),
         std::nullopt},
        {"a tty without a node name", message({"add@/devices/virtual/tty/x", "ACTION=add", "SUBSYSTEM=tty"}),
         std::nullopt},
        {"the header's action differs from ACTION",
         message({"remove@/devices/x/tty/ttyUSB0", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0"}), std::nullopt},
        {"udev's own message (its binary header has no '@')",
         message({"libudev", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0"}), std::nullopt},
        {"a name that climbs out of /dev",
         message({"add@/devices/x/tty/y", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=../etc/shadow"}), std::nullopt},
        {"an absolute name", message({"add@/devices/x/tty/y", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=/etc/passwd"}),
         std::nullopt},
        {"a name with a space", message({"add@/devices/x/tty/y", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=tty USB0"}),
         std::nullopt},
        {"nothing but a header", std::string("add@/devices/x"), std::nullopt},
        {"empty", std::string(), std::nullopt},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scanlink::parseUevent(c.message), c.expected);
    }
}
}  // namespace

namespace {

// Device events handed out as a test scripts them.
class ScriptedEvents final : public scanlink::PortEvents {
public:
    // Keeps a reference to the test's script and uses it up, so the script must outlive this
    // object.
    explicit ScriptedEvents(std::vector<std::vector<PortEvent>>& script) : script_(script) {}
    // Hands out one batch a call and ignores the time to wait, so a poll never blocks here. When
    // the script is used up it gives empty batches, the same as a quiet system.
    std::vector<PortEvent> take(int) override {
        if (script_.empty()) return {};
        // Copied before the erase, which destroys the front element.
        std::vector<PortEvent> next = script_.front();
        script_.erase(script_.begin());
        return next;
    }
    void wake() override {}

private:
    std::vector<std::vector<PortEvent>>& script_;
};

// (Listed on a timer too, every hour here: never within the test.)
TEST(PortWatcher, WithEventsAPortThatWentIsNamedAndAnyAddedDeviceListsThePortsAgain) {
    // One batch for each of the six polls below, in the same order. A poll added or taken out
    // there needs its batch added or taken out here.
    std::vector<std::vector<PortEvent>> script = {
        {},                                                                       // first poll
        {},                                                                       // quiet
        {{Kind::Removed, "/dev/ttyUSB0"}, {Kind::Added, "/dev/ttyUSB0"}},         // a fast replug
        {{Kind::Added, "/dev/ttyS4"}},                                            // any terminal added
        {{Kind::Rescan, ""}},                                                     // events lost
        {{Kind::Removed, "/dev/ttyUSB1"}},                                        // gone, nothing added
    };
    int listings = 0;
    // The listing always names the same port, so the count of calls, not the result, shows whether
    // a poll listed the ports. The script is declared before the watcher and so is destroyed after
    // it, as the reference in ScriptedEvents needs.
    scanlink::PortWatcher watcher(
        [&] {
            ++listings;
            return std::vector<std::string>{"/dev/ttyUSB0"};
        },
        std::make_unique<ScriptedEvents>(script), std::chrono::hours(1));
    EXPECT_TRUE(watcher.usesEvents());
    using Strings = std::vector<std::string>;
    // The first poll lists the ports although its batch is empty.
    auto first = watcher.poll();
    EXPECT_EQ(first.listed, Strings{"/dev/ttyUSB0"});
    EXPECT_TRUE(first.gone.empty());
    auto quiet = watcher.poll();
    EXPECT_TRUE(quiet.listed.empty());
    EXPECT_EQ(listings, 1);
    auto replug = watcher.poll();
    // The port is back by the time of the listing, so comparing two listings would show no change.
    // Only the removal event tells that it went, and it must be reported in gone as well as in
    // listed.
    EXPECT_EQ(replug.gone, Strings{"/dev/ttyUSB0"});
    EXPECT_EQ(replug.listed, Strings{"/dev/ttyUSB0"});
    // The event named /dev/ttyS4, yet listed holds what the listing returned: an added device
    // causes a new listing and is not itself put in the result.
    EXPECT_EQ(watcher.poll().listed, Strings{"/dev/ttyUSB0"});
    // A Rescan carries no path, and it too must lead to a full listing.
    EXPECT_EQ(watcher.poll().listed, Strings{"/dev/ttyUSB0"});
    auto gone = watcher.poll();
    EXPECT_EQ(gone.gone, Strings{"/dev/ttyUSB1"});
    EXPECT_TRUE(gone.listed.empty());
    // One listing each for the first poll, the replug, the added terminal and the rescan. The
    // quiet poll and the removal alone add none.
    EXPECT_EQ(listings, 4);
}

#ifndef _WIN32
// The system's events: a wait for them ends as soon as another thread wakes
// it (the ui's shutdown), not when its time is up.
TEST(SystemPortEvents, AWakeEndsAWaitingTakeAtOnce) {
    std::string why;
    const std::unique_ptr<scanlink::PortEvents> events = scanlink::openPortEvents(why);
    // Null means the system gave no event source, with the reason in why, so the test is skipped,
    // not failed.
    if (!events) GTEST_SKIP() << why;
    const auto started = std::chrono::steady_clock::now();
    // The pause gives take time to start waiting. The thread uses events by reference, so it is
    // joined before events goes out of scope.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        events->wake();
    });
    events->take(20000);
    // Read before the join, so that only the wait is measured. The limit checked below must stay
    // shorter than the time given to take, or a wait that simply ran out would pass too.
    const auto waited = std::chrono::steady_clock::now() - started;
    waker.join();
    EXPECT_LT(waited, std::chrono::seconds(10));
    // A wake that came before the wait ends the next one too.
    events->wake();
    // No other thread is left to wake this take, so only the wake made just before it can end it
    // early.
    const auto again = std::chrono::steady_clock::now();
    events->take(20000);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10));
}
#endif

}  // namespace
