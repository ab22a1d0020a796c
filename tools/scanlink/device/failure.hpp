// What a failure on a scanner's port is said as: the transfer library's own
// message, the reason the port did not open, the port that went away under
// a transfer, or that nothing answered. Each text is made from the link's
// state as the libraries told it (LinkState), so it reads the same wherever
// the failure happened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scanlink {

// What the libraries tell of the last failure, read at once: Wirelane's
// link error, the system error it keeps of the port's last call, and the
// messages that Ferrix presented since they were last taken.
struct LinkState {
    int32_t linkError = 0;
    int32_t portSystemError = 0;
    std::string alerts;
};

// "cannot open PORT: why" when the port's last open failed (the link error
// says so, the system error says why); empty when it opened.
std::string portOpenFailure(const LinkState& state, const std::string& port);

// The port went away under a transfer: the system error of the failed call
// and the system's words for it.
struct PortGone {
    int systemError = 0;
    std::string reason;
};
// When the last failure on an opened port was the device going away.
std::optional<PortGone> portGone(const LinkState& state);
// "the port /dev/ttyUSB0 disappeared (adapter unplugged?): Input/output error".
std::string portGoneText(const std::string& port, const PortGone& gone);

// The message that the transfer library presented for the last failure,
// or a description of the link error when it presented none.
std::string libraryFailureText(const LinkState& state);
// libraryFailureText, followed by "; the port PORT disappeared (adapter
// unplugged?): why" when the port went away (portGone).
std::string failureText(const LinkState& state, const std::string& port);

// How much a link failure says. Brief (a job's result): why the port did
// not open, or "link failed: " and the failure text. Full (a single
// command, for the person at the port): after a failed open the library's
// message too, in brackets; after a refusal the other programs that hold
// the port.
enum class LinkFailureForm { Brief, Full };
std::string linkFailureText(const LinkState& state, const std::string& port, LinkFailureForm form);

// Detection found no model: why the port did not open, or that nothing
// answered (with the other programs that hold the port).
std::string noAnswerText(const LinkState& state, const std::string& port);

}  // namespace scanlink
