// What the host needs from the operating system, behind one small interface
// with a POSIX and a Win32 implementation: loading the two libraries from
// the program's own folder, and the serial ports present.
#pragma once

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
// "libwirelane.so" or "wirelane.dll".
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

// Whether standard error / standard input are terminals.
bool stderrIsTerminal();

}  // namespace scanlink
