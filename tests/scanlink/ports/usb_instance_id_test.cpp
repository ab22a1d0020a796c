// What scanlink reads from a Windows device instance id: the USB vendor and
// product, and the serial number when the id carries the device's own.
#include <gtest/gtest.h>

#include <string>

#include "ports/identity.hpp"

namespace {

TEST(UsbInstanceId, VendorProductAndSerialFromTheIdsWindowsGives) {
    const struct {
        const char* id;
        const char* vendor;
        const char* product;
        const char* serial;
        bool interface;
    } cases[] = {
        {"USB\\VID_0403&PID_6001\\A1B2C3", "0403", "6001", "A1B2C3", false},
        {"usb\\vid_10c4&pid_ea60\\0001", "10c4", "ea60", "0001", false},
        // No serial number from the device: Windows makes an id up, with '&'.
        {"USB\\VID_067B&PID_2303\\5&2C9D3C1B&0&2", "067b", "2303", "", false},
        // One interface of a composite device: its instance part is no serial.
        {"USB\\VID_2341&PID_0043&MI_00\\6&1F2D3E&0&0000", "2341", "0043", "", true},
        // The FTDI bus driver: the serial with the chip port's letter after it.
        {"FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000", "0403", "6001", "A1B2C3", false},
        {"FTDIBUS\\VID_0403+PID_6010+FT4XYZB\\0000", "0403", "6010", "FT4XYZ", false},
        // Not USB, or not an id at all.
        {"ACPI\\PNP0501\\1", "", "", "", false},
        {"USB\\VID_04&PID_6001\\X", "", "", "", false},
        {"USB\\ROOT_HUB30\\4&1234&0&0", "", "", "", false},
        {"", "", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const scanlink::UsbInstanceId got = scanlink::parseUsbInstanceId(c.id);
        EXPECT_EQ(got.vendorId, c.vendor);
        EXPECT_EQ(got.productId, c.product);
        EXPECT_EQ(got.serial, c.serial);
        EXPECT_EQ(got.interface, c.interface);
    }
}

}  // namespace
