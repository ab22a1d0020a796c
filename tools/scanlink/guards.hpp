// The checks that scanlink makes before a command changes a scanner, so that
// a mistake is refused with a clear message instead of leaving the scanner
// without a file, and the reason a port cannot be opened. Every command that
// writes a device file runs them; so can anything else that drives the
// libraries (a job runner, one worker per port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "image.hpp"
#include "libs.hpp"
#include "scan_models.hpp"

namespace scanlink {

// ---- Before anything is sent ---------------------------------------------------

// Refuses (UsageError) a PC file larger than the region of row `index` of
// `model`: the download would delete the device's file first and then fail
// on the device's checksum, since it sends only the region but sums the
// whole file. A file that cannot be read is refused too. `index` must name a
// row (Host::row checks that).
void checkFitsRegion(const scan::models::Model& model, int index, const std::string& file);

// ---- Once linked, before the device changes ---------------------------------------

inline constexpr std::string_view kNoProgramMessage = "this scanner has no program: write index 0 first";

// The head of the program file (row 0) on the device, read over the open
// link the way the download reads it: Read_File, then the first 64 bytes of
// one ReadData. Changes nothing on the device.
struct ProgramHead {
    enum State {
        Present,     // `head` holds it
        Absent,      // the device answered "file not found" (no program)
        Unreadable,  // any other failure: `linkError` holds Wirelane's error
    };
    State state = Unreadable;
    Head head{};
    int32_t linkError = 0;
};
ProgramHead readProgramHead(const WirelaneApi& link, const scan::models::Model& model);

// The head of the device file of `row`, read over the open link as the
// download's own check reads the program's head; changes nothing on the
// device. noFile when the device answers "file not found". `length`, when
// given, gets the file's length in bytes as the device reports it (0 unless
// the device said).
scan::models::HeadRead readDeviceFileHead(const WirelaneApi& link, const scan::models::FileRow& row,
                                          scan::models::Head& head, uint32_t* length = nullptr);

// For a data file (index > 0): reads the device's program head and throws
// Failure with kNoProgramMessage when the device has none, or a Failure
// naming the link error when it cannot be read; the download would refuse
// the file in both cases. Returns the head (nullopt for the program file,
// index 0, which needs none).
std::optional<Head> checkProgramPresent(const WirelaneApi& link, const scan::models::Model& model, int index);

// ---- A port that cannot be opened -----------------------------------------------

// What the system error of a failed port open means. The error is the one
// Wirelane keeps (GetPortSystemError): errno on POSIX, GetLastError on
// Windows.
// Settings: the port's driver refused the line settings or kept other
// values (the rate beyond what the port runs).
enum class PortProblem { None, Missing, InUse, NoPermission, Settings, Other };
PortProblem classifyPortError(int systemError);

// Whether a call on a port that was open failed because the device went
// away (an adapter unplugged): POSIX EIO (a hang-up is kept as EIO), ENODEV,
// ENXIO; Windows ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND,
// ERROR_OPERATION_ABORTED, ERROR_ACCESS_DENIED and the like.
bool portWentAway(int systemError);

// A process that has the port open.
struct PortHolder {
    long pid = 0;
    std::string program;  // its command name; empty when it cannot be read
    bool reads = false;   // it has the port open for reading (it can take bytes that arrive)
};
// The other processes that hold the port open, as far as the system shows
// them (on Linux: /proc/*/fd and the port's lock file in /var/lock or
// /run/lock); this process is left out. Empty where it cannot be found out.
std::vector<PortHolder> portHolders(const std::string& port);

// "minicom (pid 4711), cat (pid 4712)".
std::string describeHolders(const std::vector<PortHolder>& holders);

// When the port opened but no scanner answered: a note naming the other
// programs that have it open, such as "; cat (pid 4712) also has it open
// for reading and may take the scanner's replies" for programs that read
// it, "; logger (pid 4713) also has it open" for the others; empty when
// there are none.
std::string otherHoldersNote(const std::string& port);

// Why `port` could not be opened, one line for people: "it does not
// exist", "another program is using it: minicom (pid 4711)", "no permission:
// join the group 'dialout' ...", or the system's own text.
std::string portOpenReason(const std::string& port, int systemError);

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
// The system's own text for an error code (strerror, FormatMessage).
std::string systemErrorText(int systemError);

// Detection found no model: why the port did not open, or that nothing
// answered (with the other programs that hold the port).
std::string noAnswerText(Libraries& libs, const std::string& port);

// ---- What a failure is said as ------------------------------------------------------

// The message that the transfer library presented for the last failure,
// or a description of the link error when it presented none.
std::string libraryFailureText(Libraries& libs);

// libraryFailureText, followed by "; the port PORT disappeared (adapter
// unplugged?): why" when the port went away (portGone).
std::string transferFailureText(Libraries& libs, const std::string& port);

}  // namespace scanlink
