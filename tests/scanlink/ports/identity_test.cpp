// What scanlink reads of a port from sysfs and udev's links: a copy of the
// tree Linux makes for an FTDI adapter on a hub port, a CDC-ACM device and
// a motherboard UART, with the system console on ttyS0.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "ports/identity.hpp"

namespace {

namespace fs = std::filesystem;

// Builds a small sysfs and /dev under a temporary directory, anew for each test, and passes that
// directory as the root to the functions under test. No real port is needed or touched.
class PortIdentityTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number keeps test processes that run at the same time out of each other's
        // trees.
        root = fs::temp_directory_path() / ("scan-sysfs-" + std::to_string(::getpid()));
        // Clears what a run that ended early may have left under the same number; creating a
        // symlink that already exists would throw.
        fs::remove_all(root);
        const fs::path pci = root / "sys/devices/pci0000:00/0000:00:14.0";
        // An FTDI adapter on port 4 of a hub on root port 1.
        const fs::path hubDevice = pci / "usb1/1-1/1-1.4";
        // The values end in a newline, as sysfs gives them, and the tests expect them without it.
        write(hubDevice / "idVendor", "0403\n");
        write(hubDevice / "idProduct", "6001\n");
        write(hubDevice / "serial", "A10K3XQZ\n");
        write(hubDevice / "manufacturer", "FTDI\n");
        write(hubDevice / "product", "FT232R USB UART\n");
        // In 1-1.4:1.0, bus 1 comes first, then port 1, then port 4 of the hub there, and after
        // the colon configuration 1, interface 0. The tests expect this directory name as usbPath.
        const fs::path ftdiInterface = hubDevice / "1-1.4:1.0";
        write(ftdiInterface / "bInterfaceNumber", "00\n");
        fs::create_directories(ftdiInterface / "ttyUSB0/tty/ttyUSB0");
        fs::create_directories(root / "sys/bus/usb-serial/drivers/ftdi_sio");
        // The driver's name is the last part of the link's target, here ftdi_sio. For this adapter
        // the link is on the ttyUSB0 device below the interface; for the CDC-ACM device further
        // down it is on the interface itself.
        fs::create_directory_symlink(root / "sys/bus/usb-serial/drivers/ftdi_sio", ftdiInterface / "ttyUSB0/driver");
        tty("ttyUSB0", ftdiInterface / "ttyUSB0");
        // A CDC-ACM device straight on root port 2, without a serial number.
        const fs::path acmDevice = pci / "usb1/1-2";
        write(acmDevice / "idVendor", "1a86\n");
        write(acmDevice / "idProduct", "55d3\n");
        const fs::path acmInterface = acmDevice / "1-2:1.0";
        write(acmInterface / "bInterfaceNumber", "00\n");
        fs::create_directories(root / "sys/bus/usb/drivers/cdc_acm");
        fs::create_directory_symlink(root / "sys/bus/usb/drivers/cdc_acm", acmInterface / "driver");
        // The tty's device is the USB interface itself here, with no port device between them as
        // there is for ttyUSB0. Both depths must lead to the right usbPath.
        tty("ttyACM0", acmInterface);
        // A 16550 on the platform bus, which carries the console.
        const fs::path uart = root / "sys/devices/platform/serial8250";
        fs::create_directories(uart);
        fs::create_directories(root / "sys/bus/platform/drivers/serial8250");
        fs::create_directory_symlink(root / "sys/bus/platform/drivers/serial8250", uart / "driver");
        // Its port as newer kernels show it: a device of the serial core's
        // own bus under the controller, under the platform device.
        const fs::path uartPort = uart / "serial8250:0/serial8250:0.0";
        fs::create_directories(uartPort);
        fs::create_directories(root / "sys/bus/serial-base/drivers/port");
        fs::create_directories(root / "sys/bus/serial-base/drivers/ctrl");
        // The port and its controller both have a driver link, to "port" and "ctrl", and both
        // belong to serial-base. The console test expects serial8250, so the search has to pass
        // these two and go on up to the platform device.
        fs::create_directory_symlink(root / "sys/bus/serial-base", uartPort / "subsystem");
        fs::create_directory_symlink(root / "sys/bus/serial-base/drivers/port", uartPort / "driver");
        fs::create_directory_symlink(root / "sys/bus/serial-base", uartPort.parent_path() / "subsystem");
        fs::create_directory_symlink(root / "sys/bus/serial-base/drivers/ctrl", uartPort.parent_path() / "driver");
        tty("ttyS0", uartPort);
        write(root / "sys/class/tty/ttyS0/type", "4\n");  // 16550A
        // Two more UARTs the kernel always makes; only one has hardware.
        tty("ttyS1", uart / "serial8250:0.1");
        write(root / "sys/class/tty/ttyS1/type", "4\n");
        tty("ttyS2", uart / "serial8250:0.2");
        write(root / "sys/class/tty/ttyS2/type", "0\n");  // unknown: nothing there
        // Two names in one line: ttyS0 has to be found as a word in the list, not as the whole
        // text.
        write(root / "sys/class/tty/console/active", "tty0 ttyS0\n");
        // udev's links, relative as udev makes them.
        fs::create_directories(root / "dev/serial/by-path");
        fs::create_directories(root / "dev/serial/by-id");
        // Two levels up from dev/serial/by-path is dev, so the link leads to the ttyUSB0 node made
        // by tty().
        fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0");
        fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQZ-if00-port0");
        // This device gets no by-id link, which is why its byId is expected to be empty.
        fs::create_symlink("../../ttyACM0", root / "dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0");
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& file, const std::string& text) {
        // An ofstream creates a file but not its directories, so callers can name a path at any
        // depth.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // The device node and /sys/class/tty/NAME/device pointing at `device`.
    void tty(const std::string& name, const fs::path& device) {
        // The node is an empty ordinary file, enough for its name and for links to lead to it, but
        // not a port that can be opened.
        write(root / "dev" / name, "");
        fs::create_directories(root / "sys/class/tty" / name);
        fs::create_directories(device);
        // The target lies under root, so following the link stays inside the copied tree. A second
        // call with the same name would throw, as the link exists by then.
        fs::create_directory_symlink(device, root / "sys/class/tty" / name / "device");
    }

    fs::path root;
};

TEST_F(PortIdentityTree, AnFtdiAdapterOnAHubPortIsKnownByWhereAndWhatItIs) {
    // The root goes in front of the paths that are read but must not show in the results: device,
    // byPath and byId all start at /dev.
    const scanlink::PortIdentity id = scanlink::portIdentityUnder(root.string(), "/dev/ttyUSB0");
    EXPECT_EQ(id.device, "/dev/ttyUSB0");
    EXPECT_TRUE(id.usb);
    EXPECT_FALSE(id.console);
    EXPECT_EQ(id.driver, "ftdi_sio");
    EXPECT_EQ(id.usbPath, "1-1.4:1.0");
    EXPECT_EQ(id.vendorProduct(), "0403:6001");
    EXPECT_EQ(id.serial, "A10K3XQZ");
    EXPECT_EQ(id.manufacturer, "FTDI");
    EXPECT_EQ(id.product, "FT232R USB UART");
    EXPECT_EQ(id.byPath, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0");
    EXPECT_EQ(id.byId, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQZ-if00-port0");
    // Both links exist for this adapter, so this settles which one wins: the place it is plugged
    // in, not its serial number.
    EXPECT_EQ(id.stableName(), id.byPath);
}

TEST_F(PortIdentityTree, ACdcAcmDeviceWithoutASerialNumberKeepsThatFieldEmpty) {
    // A bare name is accepted too and comes back as the full path.
    const scanlink::PortIdentity id = scanlink::portIdentityUnder(root.string(), "ttyACM0");
    EXPECT_EQ(id.device, "/dev/ttyACM0");
    EXPECT_EQ(id.driver, "cdc_acm");
    EXPECT_EQ(id.usbPath, "1-2:1.0");
    EXPECT_EQ(id.vendorProduct(), "1a86:55d3");
    EXPECT_EQ(id.serial, "");
    EXPECT_EQ(id.byId, "");
    EXPECT_EQ(id.byPath, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0");
}

TEST_F(PortIdentityTree, TheConsoleUartIsMarkedAndHasNoUsbIdentity) {
    // COM1 stands for /dev/ttyS0: COM names count from 1, ttyS names from 0.
    const scanlink::PortIdentity id = scanlink::portIdentityUnder(root.string(), "COM1");
    EXPECT_EQ(id.device, "/dev/ttyS0");
    EXPECT_TRUE(id.console);
    EXPECT_FALSE(id.usb);
    EXPECT_EQ(id.driver, "serial8250");
    EXPECT_EQ(id.usbPath, "");
    // Without USB numbers the text is empty, not a lone colon.
    EXPECT_EQ(id.vendorProduct(), "");
    EXPECT_EQ(id.stableName(), "");
}

TEST_F(PortIdentityTree, APortTheSystemDoesNotKnowHasOnlyItsName) {
    // Nothing in the tree is called ttyUSB7. The call must still return an identity, with the
    // fields that come from sysfs and udev left empty.
    const scanlink::PortIdentity id = scanlink::portIdentityUnder(root.string(), "/dev/ttyUSB7");
    EXPECT_EQ(id.device, "/dev/ttyUSB7");
    EXPECT_TRUE(id.usb);  // by its name
    EXPECT_EQ(id.driver, "");
    EXPECT_EQ(id.usbPath, "");
    EXPECT_EQ(id.byPath, "");
}

TEST_F(PortIdentityTree, PresentPortsLeaveOutUartsWithNothingBehindThem) {
    std::vector<std::string> names;
    for (const scanlink::PortIdentity& id : scanlink::presentPortsUnder(root.string())) names.push_back(id.port);
    // The order counts, as vectors are compared element by element. ttyS2 is missing because its
    // type is 0, while ttyS1 with type 4 stays. The USB ports have no type file and are listed all
    // the same, and the console directory, which has no device link, is not taken for a port.
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"}));
}

}  // namespace
