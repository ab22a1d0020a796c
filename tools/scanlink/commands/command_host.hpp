// What one run of a single command uses: its options, the libraries, the
// port (or the built-in device) with the session on it (device/session.hpp),
// and its report (a line for people, or one JSON object for scripts); and
// the link for the length of a scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/libs.hpp"
#include "device/session.hpp"
#include "device/sim.hpp"
#include "device/trace.hpp"
#include "scan_models.hpp"

namespace scanlink {

// The command line's settings of a single command.
struct Options {
    std::string port;
    uint32_t baud = 115200;
    std::string model;  // empty: detect
    bool exType = false;
    bool json = false;
    bool trace = false;
    bool quiet = false;
    bool sim = false;
    std::string simModel = "Q580";
    std::string store;  // the built-in device's folder; empty: temporary
    bool progressJson = false;  // a transfer's progress as JSON lines on standard output
};

// Everything one run of a command uses.
class Host {
public:
    Host(Options options, std::string command);
    ~Host();

    const Options& options() const { return opt_; }
    // Whether a transfer ends with a line of its own when standard error is
    // not a terminal (the demo reports its steps itself).
    bool finalLines() const { return finalLines_; }
    void setFinalLines(bool on) { finalLines_ = on; }
    WireTrace* trace() const { return trace_.get(); }
    nlohmann::json& report() { return report_; }
    // A line for people on standard output (nothing with --json or --quiet).
    void say(const std::string& line) const;

    // Starts the built-in device if asked for, checks the port, loads the
    // libraries and starts the session on the port (with the trace).
    // Throws UsageError or Failure.
    void connect();
    // Before `what` starts: Interrupted once the command was interrupted.
    void checkpoint(const std::string& what) const;
    // Loads the libraries only (commands that need no device), with a
    // session on no port yet, which connect() starts again on the port.
    void loadLibraries();
    const std::string& port() const { return port_; }
    Libraries& libs() { return *libs_; }
    // The session on the port; there once the libraries are loaded.
    Session& session() { return *session_; }

    // The model: --model, else the one that answers on the port.
    const scan::models::Model& model();
    // Detection on the port (Session::detect); empty when nothing answered.
    std::string detect();
    // The row of `index` in the model's table, or UsageError.
    const scan::models::FileRow& row(const scan::models::Model& model, int index) const;

    // The session's failure text (the library's message, and that the port
    // disappeared when it did, with the system's reason in the report's
    // "port_gone").
    std::string failureText();
    // Why the link just failed, in full (for the person at the port), with
    // "port_gone" as failureText.
    std::string linkFailureText();
    // Detection found no model: why the port did not open, or that nothing
    // answered.
    std::string noAnswerText();

    // For the history: the PC file of the command as it stands now (its
    // size and SHA-256), taken as a write begins or after a read; and the
    // link's error number of the last failure that failureText told.
    struct PcFileNote {
        std::string file;
        std::optional<uint64_t> size;
        std::string sha256;
    };
    void notePcFile(const std::string& file);
    // The same, with the size and SHA-256 of `contents`: the private copy
    // of `file` that a write sends.
    void notePcFile(const std::string& file, const std::filesystem::path& contents);
    const PcFileNote& pcFileNote() const { return pcFile_; }
    std::optional<int64_t> lastErrorCode() const;

private:
    // `text`, after the session's "port_gone" went into the report.
    std::string notePortGone(std::string text);

    Options opt_;
    nlohmann::json report_;
    std::unique_ptr<EmbeddedDevice> sim_;
    std::unique_ptr<Libraries> libs_;
    std::unique_ptr<WireTrace> trace_;
    std::string port_;
    std::unique_ptr<Session> session_;
    const scan::models::Model* model_ = nullptr;
    bool finalLines_ = true;
    PcFileNote pcFile_;
};

// A link for the life of the scope: ObPLink on entry (Failure when the
// device refuses), ObOffLink on exit.
class LinkScope {
public:
    LinkScope(Host& host, TransferObject& obj);
    ~LinkScope();
    LinkScope(const LinkScope&) = delete;
    LinkScope& operator=(const LinkScope&) = delete;

private:
    Session& session_;
    TransferObject& obj_;
};

}  // namespace scanlink
