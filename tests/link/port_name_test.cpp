/*
 * Checks how devicePath turns a port name, with or without the Win32 device prefix, into a device
 * path, and which names it refuses.
 */
#include <gtest/gtest.h>

#include "port_name.hpp"

namespace wirelane {
namespace {

// COM numbers start at 1 and ttyS numbers at 0, so com12 becomes ttyS11. COM0, COM01 and COM1x do
// not count as COM ports and are merely put under /dev.
TEST(DevicePath, MapsPortNamesToDevices) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"\\\\.\\COM1", "/dev/ttyS0"},       {u"COM1", "/dev/ttyS0"},
        {u"com12", "/dev/ttyS11"},            {u"CoM3", "/dev/ttyS2"},
        {u"/dev/pts/3", "/dev/pts/3"},        {u"\\\\.\\/dev/ttyUSB0", "/dev/ttyUSB0"},
        {u"ttyUSB0", "/dev/ttyUSB0"},         {u"COM0", "/dev/COM0"},
        {u"COM01", "/dev/COM01"},             {u"COM", "/dev/COM"},
        {u"COM1x", "/dev/COM1x"},             {u"\\\\.\\ttyACM1", "/dev/ttyACM1"},
        {u"caf\u00e9", "/dev/caf\xc3\xa9"},
    };
    for (const auto& [name, path] : cases) EXPECT_EQ(devicePath(name).value_or("<none>"), path);
}

TEST(DevicePath, RefusesEmptyNamesEmbeddedZerosAndNamesWithoutAnExactPath) {
    EXPECT_FALSE(devicePath(u"").has_value());
    // An unpaired surrogate would otherwise open a device of another name.
    EXPECT_FALSE(devicePath(std::u16string(u"/dev/ttyUSB") + char16_t(0xDC80)).has_value());
    EXPECT_FALSE(devicePath(std::u16string(u"tty") + char16_t(0xD83D)).has_value());
    EXPECT_FALSE(devicePath(u"\\\\.\\").has_value());
    // The explicit length keeps the zero and what follows it; without it the string would be just
    // tty.
    EXPECT_FALSE(devicePath(std::u16string(u"tty\0S0", 6)).has_value());
}

}  // namespace
}  // namespace wirelane
