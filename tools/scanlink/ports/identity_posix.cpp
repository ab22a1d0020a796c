// What Linux knows of a serial port: sysfs (/sys/class/tty/NAME) for the
// driver, the UART's type and the USB device it hangs on, udev's links
// under /dev/serial for the stable names, and /sys/class/tty/console for
// the system console.

#include "ports/identity.hpp"
#include "scan_ports.hpp"

#include <fcntl.h>
#include <glob.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "sys/host.hpp"

namespace scanlink {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, without its line end; empty when
// the file is absent or unreadable.
std::string attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The name a link points at, resolved; empty when it is no link.
fs::path resolved(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::canonical(link, ec);
    return ec ? fs::path() : target;
}

// A USB interface directory in sysfs is named BUS-PORTS:CONFIG.INTERFACE
// ("1-1.4:1.0") and holds bInterfaceNumber.
bool isUsbInterface(const fs::path& dir) {
    const std::string name = dir.filename().string();
    return name.find(':') != std::string::npos && !name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) &&
           fs::exists(dir / "bInterfaceNumber");
}

// The links in `folder` (under `root`) that resolve to `device`, first by
// name, named as the system names them (without `root`).
std::string linkTo(const std::string& root, const std::string& folder, const fs::path& device) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(root + folder, ec), end; !ec && it != end; it.increment(ec))
        if (resolved(it->path()) == device) names.push_back(folder + "/" + it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

// The tty names the system console runs on ("ttyS0 tty0" in
// /sys/class/tty/console/active).
std::vector<std::string> consoleNames(const std::string& root) {
    std::istringstream in(attribute(root + "/sys/class/tty/console/active"));
    std::vector<std::string> names;
    for (std::string name; in >> name;) names.push_back(name);
    return names;
}

// Whether a UART port has hardware behind it: the serial driver gives its
// type as unknown (0) when it found none. Other ttys (USB adapters) always
// have their device.
bool hasHardware(const std::string& root, const std::string& name, const std::string& device) {
    const fs::path sys = fs::path(root + "/sys/class/tty") / name;
    const std::string type = attribute(sys / "type");
    if (!type.empty()) return type != "0";
    if (name.rfind("ttyS", 0) != 0) return true;
    // An older kernel without the attribute: ask the driver.
    const int fd = ::open((root + device).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;  // cannot tell: keep it listed
    serial_struct info{};
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) != 0 || info.type != PORT_UNKNOWN;
    ::close(fd);
    return known;
}

}  // namespace

PortIdentity portIdentityUnder(const std::string& root, const std::string& name) {
    PortIdentity id;
    id.port = name;
    id.device = portDevicePath(name);
    if (id.device.empty()) return id;
    const fs::path named = root + id.device;
    const fs::path device = resolved(named).empty() ? named : resolved(named);
    const std::string tty = device.filename().string();
    id.usb = isUsbSerialKernelName(tty);
    for (const std::string& console : consoleNames(root))
        if (console == tty) id.console = true;

    const fs::path sysDevice = resolved(fs::path(root + "/sys/class/tty") / tty / "device");
    if (!sysDevice.empty()) {
        // Since Linux 6.5 a UART's device is a port of the serial core's
        // own bus ("serial-base", drivers "port" and "ctrl"); the driver
        // of the hardware is above it.
        fs::path owner = sysDevice;
        while (resolved(owner / "subsystem").filename() == "serial-base" && owner.has_relative_path())
            owner = owner.parent_path();
        id.driver = resolved(owner / "driver").filename().string();
        for (fs::path dir = sysDevice; dir.has_relative_path() && dir != dir.root_path(); dir = dir.parent_path()) {
            if (!isUsbInterface(dir)) continue;
            id.usb = true;
            id.usbPath = dir.filename().string();
            const fs::path usbDevice = dir.parent_path();
            id.vendorId = attribute(usbDevice / "idVendor");
            id.productId = attribute(usbDevice / "idProduct");
            id.serial = attribute(usbDevice / "serial");
            id.manufacturer = attribute(usbDevice / "manufacturer");
            id.product = attribute(usbDevice / "product");
            break;
        }
    }
    id.byPath = linkTo(root, "/dev/serial/by-path", device);
    id.byId = linkTo(root, "/dev/serial/by-id", device);
    return id;
}

PortIdentity portIdentity(const std::string& name) { return portIdentityUnder("", name); }

std::vector<PortIdentity> presentPortsUnder(const std::string& root) {
    std::vector<PortIdentity> ports;
    std::vector<std::string> patterns = {"/dev/ttyS*"};
    for (const char* prefix : scan::ports::kUsbSerialKernelNames) patterns.push_back(std::string("/dev/") + prefix + "*");
    for (const std::string& pattern : patterns) {
        for (const std::string& found : globPaths(root + pattern)) {
            const std::string path = found.substr(root.size());
            const std::string tty = fs::path(path).filename().string();
            if (hasHardware(root, tty, path)) ports.push_back(portIdentityUnder(root, path));
        }
    }
    std::sort(ports.begin(), ports.end(), [](const PortIdentity& a, const PortIdentity& b) { return a.port < b.port; });
    return ports;
}

std::vector<PortIdentity> presentPorts() { return presentPortsUnder(""); }

}  // namespace scanlink
