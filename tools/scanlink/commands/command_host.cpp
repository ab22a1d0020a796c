#include "commands/command_host.hpp"

#include <iostream>

#include "base/errors.hpp"
#include "base/sha256.hpp"
#include "stop/stop.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace m = scan::models;

Host::Host(Options options, std::string command) : opt_(std::move(options)) {
    report_["command"] = std::move(command);
}

Host::~Host() {
    if (trace_) trace_->flush();
    // The session and the libraries go before the built-in device, so the
    // port is closed first.
    session_.reset();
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
    // A session started without the port (loadLibraries) is started again on it.
    session_.reset();
    loadLibraries();
}

void Host::loadLibraries() {
    if (session_) return;
    if (!opt_.model.empty() && m::findModel(opt_.model) == nullptr)
        throw UsageError("unknown model " + opt_.model + " (K410 or Q580)");
    if (!libs_) {
        try {
            libs_ = std::make_unique<Libraries>(programDir());
        } catch (const std::exception& e) {
            throw Failure(std::string("cannot load the libraries: ") + e.what());
        }
    }
    if (opt_.trace && !trace_) trace_ = std::make_unique<WireTrace>(stderr);
    session_ = std::make_unique<Session>(*libs_, port_, opt_.baud, trace_.get());
}

std::string Host::detect() { return session_->detect(); }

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

std::string Host::noAnswerText() { return session_->noAnswerText(); }

std::string Host::notePortGone(std::string text) {
    if (nlohmann::json gone = session_->portGoneReport(); !gone.is_null()) report_["port_gone"] = std::move(gone);
    return text;
}

std::string Host::failureText() { return notePortGone(session_->failureText()); }

std::string Host::linkFailureText() { return notePortGone(session_->linkFailureText(LinkFailureForm::Full)); }

std::optional<int64_t> Host::lastErrorCode() const {
    return session_ ? session_->lastErrorCode() : std::nullopt;
}

void Host::notePcFile(const std::string& file) { notePcFile(file, pcPath(file)); }

void Host::notePcFile(const std::string& file, const std::filesystem::path& contents) {
    pcFile_ = {file, std::nullopt, {}};
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(contents, ec); !ec) pcFile_.size = size;
    std::string error;
    pcFile_.sha256 = sha256File(contents, error);
}

LinkScope::LinkScope(Host& host, TransferObject& obj) : session_(host.session()), obj_(obj) {
    if (!session_.link(obj)) throw Failure(host.linkFailureText());
}

LinkScope::~LinkScope() { session_.unlink(obj_); }

}  // namespace scanlink
