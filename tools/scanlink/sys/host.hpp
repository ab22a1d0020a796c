// What the host needs from the operating system, behind one small interface
// with a POSIX and a Win32 implementation: loading the two libraries from
// the program's own folder, the serial ports present, file names and
// folders of its own, and the terminal.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace scanlink {

// A shared library loaded at run time; unloaded when destroyed.
class Library {
public:
    virtual ~Library() = default;
    // The address of an export, or null.
    virtual void* symbol(const char* name) const = 0;
};

// Loads `path`; null with a reason in `error` when it cannot be loaded.
std::unique_ptr<Library> loadLibrary(const std::filesystem::path& path, std::string& error);

// The folder that holds the running program.
std::filesystem::path programDir();

// File name of a library in the platform's form: "wirelane" gives
// "libwirelane.so.1" (the soname) or "wirelane.dll".
std::string libraryFileName(const std::string& base);

// Serial ports present: /dev/ttyS*, ttyUSB*, ttyACM* paths, or COMn names.
std::vector<std::string> listPorts();

// The device a port name stands for, as Wirelane opens it: a device path
// on POSIX ("COM1" is /dev/ttyS0), "\\.\COM1" on Windows. Empty for an
// empty name.
std::string portDevicePath(const std::string& name);

// Whether a port name as the user gives it names a port that exists. The
// name is what Wirelane takes: a path, a name under /dev, or "COMn".
bool portExists(const std::string& name);

// The paths that match a shell pattern ('/dev/ttyUSB*'), sorted; none on
// Windows, whose port names are no paths.
std::vector<std::string> globPaths(const std::string& pattern);

// A file name from the command line (bytes; on Windows the UTF-16 argument
// in byte form) as the file system takes it, unchanged.
std::filesystem::path pcPath(const std::string& name);

// A new folder of this run's own in the temporary folder, its name
// beginning with `prefix`: made under a name that nothing had (never one
// that exists already, nor a link planted there), readable by this user
// alone on POSIX. Empty with the reason in `error` when none can be made.
std::filesystem::path makeOwnFolder(const std::string& prefix, std::string& error);

// This process's id.
long currentProcessId();
// Whether the system says that no process `pid` runs (any more); false
// while it runs, and when that cannot be told (another user's process).
bool processGone(long pid);
// Whether every user of this machine may read `file` (its mode's bits for
// others: a secret kept there is not one). Always false on Windows, whose
// files' rights are access lists that this does not read.
bool othersMayRead(const std::filesystem::path& file);

// Whether standard error / standard output are terminals.
bool stderrIsTerminal();
bool stdoutIsTerminal();
// The width of the terminal on descriptor `fd` (1: standard output, 2:
// standard error); 0 when unknown.
size_t terminalColumns(int fd);

// For the history's records: the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share; %LOCALAPPDATA% on Windows), empty when unknown; this
// machine's host name; the login name of the user; the local time's offset
// from UTC in minutes at `when`.
std::filesystem::path userDataDir();
std::string stationName();
std::string loginName();
int utcOffsetMinutes(std::time_t when);

// The local time at `when`, broken down (all zero when the system cannot
// say).
std::tm localTime(std::time_t when);

}  // namespace scanlink
