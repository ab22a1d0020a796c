#include "device/failure.hpp"

#include "ports/open_reason.hpp"
#include "scan_models.hpp"

namespace scanlink {

std::string portOpenFailure(const LinkState& state, const std::string& port) {
    // The system error may be from a later call on an opened port; the link
    // error says whether the open (or its settings) failed.
    if (state.portSystemError == 0 || state.linkError != scan::models::kLinkOpenFailed) return {};
    return "cannot open " + port + ": " + portOpenReason(port, state.portSystemError);
}

std::optional<PortGone> portGone(const LinkState& state) {
    if (state.portSystemError == 0 || state.linkError == scan::models::kLinkOpenFailed ||
        !portWentAway(state.portSystemError))
        return std::nullopt;
    return PortGone{state.portSystemError, systemErrorText(state.portSystemError)};
}

std::string portGoneText(const std::string& port, const PortGone& gone) {
    return "the port " + port + " disappeared (adapter unplugged?): " + gone.reason;
}

std::string libraryFailureText(const LinkState& state) {
    if (!state.alerts.empty()) return state.alerts;
    return "no reply that the device library could explain (link error " + std::to_string(state.linkError) + ")";
}

std::string failureText(const LinkState& state, const std::string& port) {
    std::string text = libraryFailureText(state);
    if (const auto gone = portGone(state)) text += "; " + portGoneText(port, *gone);
    return text;
}

std::string linkFailureText(const LinkState& state, const std::string& port, LinkFailureForm form) {
    const bool full = form == LinkFailureForm::Full;
    if (const std::string open = portOpenFailure(state, port); !open.empty())
        return full ? open + " (" + failureText(state, port) + ")" : open;
    return "link failed: " + failureText(state, port) + (full ? otherHoldersNote(port) : std::string());
}

std::string noAnswerText(const LinkState& state, const std::string& port) {
    const std::string why = portOpenFailure(state, port);
    if (!why.empty()) return why;
    if (const auto gone = portGone(state)) return "no scanner answered: " + portGoneText(port, *gone);
    return "no scanner answered on " + port + otherHoldersNote(port);
}

}  // namespace scanlink
