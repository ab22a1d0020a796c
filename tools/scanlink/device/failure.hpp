// What a failure on a scanner's port is said as: the transfer library's own
// message, the reason the port did not open, the port that went away under
// a transfer, or that nothing answered.
#pragma once

#include <optional>
#include <string>

#include "device/libs.hpp"

namespace scanlink {

// "cannot open PORT: why" when the port's last open failed (the link error
// says so, the system error that Wirelane keeps says why); empty when it
// opened.
std::string portOpenFailure(Libraries& libs, const std::string& port);

// The port went away under a transfer: the system error of the failed call
// (Wirelane keeps it) and the system's words for it.
struct PortGone {
    int systemError = 0;
    std::string reason;
};
// When the last failure on an opened port was the device going away.
std::optional<PortGone> portGone(Libraries& libs);
// "the port /dev/ttyUSB0 disappeared (adapter unplugged?): Input/output error".
std::string portGoneText(const std::string& port, const PortGone& gone);
// Detection found no model: why the port did not open, or that nothing
// answered (with the other programs that hold the port).
std::string noAnswerText(Libraries& libs, const std::string& port);

// The message that the transfer library presented for the last failure,
// or a description of the link error when it presented none.
std::string libraryFailureText(Libraries& libs);

// libraryFailureText, followed by "; the port PORT disappeared (adapter
// unplugged?): why" when the port went away (portGone).
std::string transferFailureText(Libraries& libs, const std::string& port);

}  // namespace scanlink
