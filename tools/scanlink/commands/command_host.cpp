#include "commands/command_host.hpp"

#include <iostream>

#include "base/errors.hpp"
#include "base/sha256.hpp"
#include "device/failure.hpp"
#include "device/guards.hpp"
#include "ports/open_reason.hpp"
#include "stop/stop.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace m = scan::models;

namespace {

// Every chunk on the wire: a delete request is noted for the stop messages,
// and the trace (--trace) shows it.
void SCAN_CALL wireHook(void* context, int32_t direction, const uint8_t* bytes, uint32_t count) {
    if (stop::sendsDeleteRequest(direction, bytes, count)) stop::deviceFileDeleted();
    WireTrace* trace = static_cast<Host*>(context)->trace();
    if (trace == nullptr) return;
    try {
        trace->onBytes(direction, std::span(bytes, count));
    } catch (...) {
        // A trace line that cannot be printed is lost; the transfer goes on.
    }
}

}  // namespace

Host::Host(Options options, std::string command) : opt_(std::move(options)) {
    report_["command"] = std::move(command);
}

Host::~Host() {
    if (trace_) trace_->flush();
    // The libraries go before the built-in device, so the port is closed first.
    libs_.reset();
    sim_.reset();
}

void Host::checkpoint(const std::string& what) const {
    if (stop::count() > 0) throw Interrupted("interrupted before " + what + "; nothing more was started");
}

void Host::say(const std::string& line) const {
    if (!opt_.json && !opt_.quiet) std::cout << line << std::endl;
}

void Host::connect() {
    if (!opt_.model.empty() && m::findModel(opt_.model) == nullptr)
        throw UsageError("unknown model " + opt_.model + " (K410 or Q580)");
    if (opt_.sim) {
        if (m::findModel(opt_.simModel) == nullptr)
            throw UsageError("unknown model for --sim: " + opt_.simModel + " (K410 or Q580)");
        std::string error;
        sim_ = startEmbeddedDevice(opt_.simModel, opt_.store, error);
        if (!sim_) throw Failure(error);
        port_ = sim_->port();
        report_["sim"] = opt_.simModel;
    } else {
        if (opt_.port.empty()) throw UsageError("no port: give --port PORT (see 'scanlink ports') or --sim");
        if (!portExists(opt_.port)) throw UsageError("no such serial port: " + opt_.port);
        port_ = opt_.port;
    }
    report_["port"] = port_;
    loadLibraries();
}

void Host::loadLibraries() {
    if (libs_) return;
    if (!opt_.model.empty() && m::findModel(opt_.model) == nullptr)
        throw UsageError("unknown model " + opt_.model + " (K410 or Q580)");
    try {
        libs_ = std::make_unique<Libraries>(programDir());
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot load the libraries: ") + e.what());
    }
    if (opt_.trace) trace_ = std::make_unique<WireTrace>(stderr);
    libs_->link().SetTraceHook(&wireHook, this);
}

std::string Host::detect() {
    TransferObject probe(*libs_, "Q580", port_, opt_.baud, false);
    return libs_->takeText(libs_->fx().OnAskType(probe.get()));
}

const m::Model& Host::model() {
    if (model_ != nullptr) return *model_;
    if (!opt_.model.empty()) {
        model_ = m::findModel(opt_.model);
        if (model_ == nullptr) throw UsageError("unknown model " + opt_.model + " (K410 or Q580)");
    } else {
        const std::string found = detect();
        model_ = m::findModel(found);
        if (model_ == nullptr) throw Failure(noAnswerText());
    }
    report_["model"] = std::string(model_->name);
    return *model_;
}

const m::FileRow& Host::row(const m::Model& model, int index) const {
    if (index < 0 || static_cast<size_t>(index) >= model.files.size())
        throw UsageError("file index " + std::to_string(index) + " is outside the " + std::string(model.name) +
                         " table (0 to " + std::to_string(model.files.size() - 1) + ")");
    return model.files[static_cast<size_t>(index)];
}

std::string Host::noAnswerText() { return scanlink::noAnswerText(*libs_, port_); }

std::string Host::portOpenFailure() { return scanlink::portOpenFailure(*libs_, port_); }

std::string Host::notePortGone(std::string text) {
    if (const auto gone = portGone(*libs_)) {
        text += "; " + portGoneText(port_, *gone);
        report_["port_gone"] = {{"system_error", gone->systemError}, {"reason", gone->reason}};
    }
    return text;
}

std::string Host::failureText() {
    lastErrorCode_ = libs_->link().GetError();
    return notePortGone(libraryFailureText(*libs_));
}

void Host::notePcFile(const std::string& file) {
    pcFile_ = {file, std::nullopt, {}};
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(pcPath(file), ec); !ec) pcFile_.size = size;
    std::string error;
    pcFile_.sha256 = sha256File(pcPath(file), error);
}

LinkScope::LinkScope(Host& host, TransferObject& obj) : host_(host), obj_(obj) {
    if (host.libs().fx().ObPLink(obj.get())) return;
    const std::string library = host.failureText();
    const std::string port = host.portOpenFailure();
    throw Failure(port.empty() ? "link failed: " + library + otherHoldersNote(host.port())
                               : port + " (" + library + ")");
}

LinkScope::~LinkScope() { host_.libs().fx().ObOffLink(obj_.get()); }

}  // namespace scanlink
