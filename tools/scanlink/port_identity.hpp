// What the system knows of a serial port beyond its name: where it is
// plugged in and which adapter it is. A name like /dev/ttyUSB3 changes with
// plug order; the USB port path and the udev links do not, and an
// adapter's serial number follows the adapter. One POSIX file (sysfs and
// /dev/serial) and one Win32 file (SetupAPI) fill it in.
#pragma once

#include <string>
#include <vector>

namespace scanlink {

struct PortIdentity {
    std::string port;          // the name as given: "/dev/ttyUSB0", "COM3"
    std::string device;        // the device it stands for: "/dev/ttyUSB0", "\\.\COM3"
    std::string driver;        // "ftdi_sio", "cp210x", "serial8250", "usbser"...
    std::string usbPath;       // the USB interface it hangs on: "1-1.4:1.0"
    std::string vendorId;      // four lowercase hex digits: "0403"
    std::string productId;     // "6001"
    std::string serial;        // the adapter's serial number
    std::string manufacturer;  // "FTDI"
    std::string product;       // "FT232R USB UART"
    std::string byPath;        // "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0"
    std::string byId;          // "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
    std::string friendlyName;  // Windows: "USB Serial Port (COM3)"
    bool console = false;      // the system console runs on it
    bool usb = false;          // a USB serial adapter (ttyUSB*, ttyACM*, a USB COM port)

    // "0403:6001", or empty when the vendor is unknown.
    std::string vendorProduct() const;
    // The steadiest name the system gives for where the port is plugged in:
    // the by-path link, else the USB port path; empty when neither is known.
    std::string stableName() const;
};

// What is known of the port `name` (a path, a name under /dev, or "COMn").
// Fields the system does not say stay empty.
PortIdentity portIdentity(const std::string& name);

#ifndef _WIN32
// The same, read from a copy of the system's /sys and /dev under `root`
// (a folder of fixtures in tests); "" reads the system's own.
PortIdentity portIdentityUnder(const std::string& root, const std::string& name);
std::vector<PortIdentity> presentPortsUnder(const std::string& root);
#endif

// The serial ports that have hardware behind them, each with what is known
// of it, sorted by name. On Linux a UART the serial driver reports as of
// unknown type (ttyS2 with nothing there) is left out.
std::vector<PortIdentity> presentPorts();

}  // namespace scanlink
