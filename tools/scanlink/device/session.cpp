#include "device/session.hpp"

#include <span>

#include "stop/stop.hpp"

namespace scanlink {

std::string detectModel(Libraries& libs, const std::string& port, uint32_t baud) {
    // The probe carries the port and its rate only: the library tries every
    // model on it, whatever the model the object is made for.
    TransferObject probe(libs, "Q580", port, baud, false);
    std::string found = libs.takeText(libs.fx().OnAskType(probe.get()));
    libs.alerts().take();
    return found;
}

void DeleteWatch::arm(std::string deviceFile) {
    deleted_ = false;
    file_ = std::move(deviceFile);
}

bool DeleteWatch::onWire(int32_t direction, const uint8_t* bytes, uint32_t count) {
    if (!stop::sendsDeleteRequest(direction, bytes, count)) return false;
    deleted_ = true;
    return true;
}

Session::Session(Libraries& libs, std::string port, uint32_t baud, WireTrace* trace)
    : libs_(libs), port_(std::move(port)), baud_(baud), trace_(trace) {
    libs_.link().SetTraceHook(&Session::onWire, this);
}

Session::~Session() { libs_.link().SetTraceHook(nullptr, nullptr); }

void SCAN_CALL Session::onWire(void* context, int32_t direction, const uint8_t* bytes, uint32_t count) {
    auto* session = static_cast<Session*>(context);
    // A single command's stop names the device file it leaves lost (the
    // stop does nothing with it while no download of it is under way).
    if (session->watch_.onWire(direction, bytes, count)) stop::deviceFileDeleted();
    if (session->trace_ == nullptr) return;
    try {
        session->trace_->onBytes(direction, std::span(bytes, count));
    } catch (...) {
        // A trace line that cannot be printed is lost; the transfer goes on.
    }
}

std::string Session::detect() { return detectModel(libs_, port_, baud_); }

LinkState Session::linkState(bool takeAlerts) const {
    LinkState state{libs_.link().GetError(), libs_.link().GetPortSystemError(), {}};
    if (takeAlerts) state.alerts = libs_.alerts().take();
    return state;
}

std::string Session::noAnswerText() const { return scanlink::noAnswerText(linkState(false), port_); }

bool Session::link(TransferObject& obj) { return libs_.fx().ObPLink(obj.get()); }

void Session::unlink(TransferObject& obj) { libs_.fx().ObOffLink(obj.get()); }

bool Session::relink(TransferObject& obj) {
    unlink(obj);
    libs_.alerts().take();
    return link(obj);
}

std::string Session::failureText() {
    const LinkState state = linkState(true);
    lastErrorCode_ = state.linkError;
    gone_ = portGone(state);
    return scanlink::failureText(state, port_);
}

std::string Session::linkFailureText(LinkFailureForm form) {
    const LinkState state = linkState(true);
    lastErrorCode_ = state.linkError;
    if (portOpenFailure(state, port_).empty()) gone_ = portGone(state);
    return scanlink::linkFailureText(state, port_, form);
}

nlohmann::json Session::portGoneReport() const {
    if (!gone_) return nullptr;
    return {{"system_error", gone_->systemError}, {"reason", gone_->reason}};
}

}  // namespace scanlink
