#include "device/failure.hpp"

#include "ports/open_reason.hpp"
#include "scan_models.hpp"

namespace scanlink {

std::string portOpenFailure(Libraries& libs, const std::string& port) {
    // The system error may be from a later call on an opened port; the link
    // error says whether the open (or its settings) failed.
    const int32_t error = libs.link().GetPortSystemError();
    if (error == 0 || libs.link().GetError() != scan::models::kLinkOpenFailed) return {};
    return "cannot open " + port + ": " + portOpenReason(port, error);
}

std::optional<PortGone> portGone(Libraries& libs) {
    const int32_t error = libs.link().GetPortSystemError();
    if (error == 0 || libs.link().GetError() == scan::models::kLinkOpenFailed || !portWentAway(error))
        return std::nullopt;
    return PortGone{error, systemErrorText(error)};
}

std::string portGoneText(const std::string& port, const PortGone& gone) {
    return "the port " + port + " disappeared (adapter unplugged?): " + gone.reason;
}

std::string transferFailureText(Libraries& libs, const std::string& port) {
    std::string text = libraryFailureText(libs);
    if (const auto gone = portGone(libs)) text += "; " + portGoneText(port, *gone);
    return text;
}

std::string noAnswerText(Libraries& libs, const std::string& port) {
    const std::string why = portOpenFailure(libs, port);
    if (!why.empty()) return why;
    if (const auto gone = portGone(libs)) return "no scanner answered: " + portGoneText(port, *gone);
    return "no scanner answered on " + port + otherHoldersNote(port);
}

std::string libraryFailureText(Libraries& libs) {
    std::string text = libs.alerts().take();
    if (text.empty())
        text = "no reply that the device library could explain (link error " + std::to_string(libs.link().GetError()) +
               ")";
    return text;
}

}  // namespace scanlink
