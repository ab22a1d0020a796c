// What the system knows of a serial port beyond its name: where it is
// plugged in and which adapter it is. A name like /dev/ttyUSB3 changes with
// plug order; the USB port path and the udev links do not, and an
// adapter's serial number follows the adapter. One POSIX file (sysfs and
// /dev/serial) and one Win32 file (SetupAPI) fill it in.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// What a Windows device instance id says of a USB device: vendor and
// product ids (four lowercase hex digits), the serial number when the id
// carries one, and whether it names one interface of a composite device
// ("&MI_00"). "USB\VID_0403&PID_6001\A1B2C3" gives 0403, 6001, A1B2C3; the
// FTDI bus driver's "FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000" the same (its
// serial ends with the chip port's letter). Empty ids for anything else.
struct UsbInstanceId {
    std::string vendorId;
    std::string productId;
    std::string serial;
    bool interface = false;
};
UsbInstanceId parseUsbInstanceId(const std::string& id);

// The serial ports that have hardware behind them, each with what is known
// of it, sorted by name. On Linux a UART the serial driver reports as of
// unknown type (ttyS2 with nothing there) is left out.
std::vector<PortIdentity> presentPorts();

// What `scanlink ports` shows of a port: a JSON object with every field
// the system filled in (port, device, driver, usb_path, vendor_id,
// product_id, serial, manufacturer, product, by_path, by_id,
// friendly_name; usb, console), and lines for people: the name, then the
// driver, USB port path, vendor:product, serial number, maker and product
// strings, "system console" on one line, and the stable names below it.
nlohmann::json portIdentityJson(const PortIdentity& id);
std::string portIdentityText(const PortIdentity& id);

// Whether the kernel name `tty` ("ttyUSB3") is a USB serial adapter's
// (scan::ports::kUsbSerialKernelNames).
bool isUsbSerialKernelName(const std::string& tty);

// The USB serial adapters present (ttyUSB*, ttyACM*; USB COM ports on
// Windows), never the system console: what a watch with no --port watches.
std::vector<std::string> usbSerialPorts();
// Those words for people: "USB serial adapters (/dev/ttyUSB*, /dev/ttyACM*)".
std::string usbSerialPortsText();

}  // namespace scanlink
