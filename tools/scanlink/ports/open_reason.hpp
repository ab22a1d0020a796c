// Why a serial port cannot be opened or went away, as the system tells it:
// its error codes, and the other programs that hold the port open.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace scanlink {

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

// A process that has the port (or a PC file) open.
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

// The other processes that hold the PC file `path` so that the transfer
// library cannot open it for itself: on Linux those with a lock on it
// (/proc/locks, as the library's own flock), on Windows those that have it
// open (the Restart Manager's list). This process is left out; empty where
// it cannot be found out.
std::vector<PortHolder> fileHolders(const std::filesystem::path& path);
// Whether another program holds the PC file `path` unshared, named or not:
// on Windows an open that shares everything meets a sharing violation
// (the Restart Manager may name no one: wine's does not); elsewhere
// whether fileHolders finds one.
bool fileHeldByOther(const std::filesystem::path& path);
// What a failure on the PC file `path` says beside the library's message
// when another program holds the file: "; FILE is held by another program:
// minicom (pid 4711)", without the names where the system gives none;
// empty when no holder is found.
std::string heldFileNote(const std::filesystem::path& path);

// The system's own text for an error code (strerror, FormatMessage).
std::string systemErrorText(int systemError);

}  // namespace scanlink
