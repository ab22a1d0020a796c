// Serial ports coming and going, as the system announces them: on Linux the
// kernel's device events (a netlink uevent socket, which needs no udev
// daemon); elsewhere none, and the caller lists the ports itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanlink {

struct PortEvent {
    enum class Kind {
        Added,    // a terminal device appeared: its node exists
        Removed,  // a terminal device went
        Rescan,   // events were lost: list the ports again
    };
    Kind kind = Kind::Rescan;
    std::string path;  // "/dev/ttyUSB0"; empty for Rescan
    bool operator==(const PortEvent&) const = default;
};

class PortEvents {
public:
    virtual ~PortEvents() = default;
    // The events that came since the last call, waiting up to `ms` for the
    // first one (0: none). Never blocks longer.
    virtual std::vector<PortEvent> take(int ms) = 0;
    // A descriptor that is readable while events wait (POSIX), for a caller
    // that waits for other things too; -1 when there is none.
    virtual int descriptor() const { return -1; }
    // Ends a take() that waits (or the next one) at once, from any thread.
    virtual void wake() = 0;
};

// The system's device events; null, with the reason in `why`, where they
// cannot be had (the caller then lists the ports from time to time).
std::unique_ptr<PortEvents> openPortEvents(std::string& why);

// One kernel uevent message (what a NETLINK_KOBJECT_UEVENT socket gives:
// "ACTION@DEVPATH", then KEY=VALUE fields, each ended by a NUL byte): the
// add or remove of a terminal device with its node's path; nothing for
// any other message (other subsystems, other actions, udev's own messages,
// a device name that could leave /dev).
std::optional<PortEvent> parseUevent(std::string_view message);

}  // namespace scanlink
