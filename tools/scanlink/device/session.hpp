// One session with the scanner on one port: what a single command (Host)
// and a job's worker (PortRun) both do with the libraries there. It finds
// out the model with the one detection probe, links and re-links a
// transfer object, says a failure (the library's message with the note that
// the port went away, and keeps the link's error number and the port's
// reason), and watches the frames sent for a delete request, so that a
// write that then fails can name the device file it left lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/failure.hpp"
#include "device/libs.hpp"
#include "device/trace.hpp"

namespace scanlink {

// The model that answers on `port` (detection through a probe of the
// transfer library); empty when nothing answered. Messages that the probe
// made the library present are dropped: they are not a failure's.
std::string detectModel(Libraries& libs, const std::string& port, uint32_t baud);

// Which device file a write deleted: a write names its device file before
// it begins, and the frames sent show whether the device was told to delete
// it (or a block of it) since.
class DeleteWatch {
public:
    // A write of `deviceFile` begins (empty: a step that writes no file);
    // what was seen before is forgotten.
    void arm(std::string deviceFile);
    // One chunk of bytes on the wire (direction 0: sent), as the link's
    // trace hook reports it. True when it starts a request to delete.
    bool onWire(int32_t direction, const uint8_t* bytes, uint32_t count);
    bool deleted() const { return deleted_; }
    // The armed device file once a delete request went out; empty before.
    std::string deletedFile() const { return deleted_ ? file_ : std::string(); }

private:
    std::string file_;
    std::atomic<bool> deleted_{false};
};

class Session {
public:
    // A session on `port` at `baud` through `libs` (which must outlive it).
    // For its life it has the link's trace hook: the delete watch, and
    // `trace` (--trace) when given, see every chunk on the wire.
    Session(Libraries& libs, std::string port, uint32_t baud, WireTrace* trace = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Libraries& libs() const { return libs_; }
    const std::string& port() const { return port_; }

    // detectModel on the session's port.
    std::string detect();
    // Detection found no model: why the port did not open, or that nothing
    // answered.
    std::string noAnswerText() const;

    // ObPLink of `obj`: whether the device accepted the link.
    bool link(TransferObject& obj);
    void unlink(TransferObject& obj);
    // Unlinks, drops the messages of what failed before, links again.
    bool relink(TransferObject& obj);

    // The text of the last failure (libraryFailureText, and that the port
    // disappeared when it did); keeps the link's error number and whether
    // the port went away.
    std::string failureText();
    // Why a link just failed (linkFailureText); keeps the error number. A
    // port that could not be opened leaves what is known of the port going
    // away as it was: the re-link after an unplug says the port is missing,
    // the failure before it that it disappeared.
    std::string linkFailureText(LinkFailureForm form);
    // The link's error number of the last failure told; forgotten by
    // forgetLastError (a try that begins).
    std::optional<int64_t> lastErrorCode() const { return lastErrorCode_; }
    void forgetLastError() { lastErrorCode_.reset(); }
    // The port went away at the last failure told: its system error and
    // reason, for the JSON's "port_gone"; null when it did not.
    nlohmann::json portGoneReport() const;

    // The delete watch (DeleteWatch::arm, deletedFile).
    void watchDeletes(std::string deviceFile) { watch_.arm(std::move(deviceFile)); }
    bool deleted() const { return watch_.deleted(); }
    std::string deletedFile() const { return watch_.deletedFile(); }

private:
    static void SCAN_CALL onWire(void* context, int32_t direction, const uint8_t* bytes, uint32_t count);
    // The libraries' state now; the alerts are taken when `takeAlerts`.
    LinkState linkState(bool takeAlerts) const;

    Libraries& libs_;
    std::string port_;
    uint32_t baud_;
    WireTrace* trace_;
    DeleteWatch watch_;
    std::optional<int64_t> lastErrorCode_;
    std::optional<PortGone> gone_;
};

}  // namespace scanlink
