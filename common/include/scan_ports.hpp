// How a serial port's name maps to the device that a POSIX system opens,
// written down once for the link library and the host. Internal to this
// project: no installed header includes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scan::ports {

// What Linux names a USB serial adapter's port: ttyUSB0 (usbserial's
// drivers: ftdi_sio, cp210x, ch341, pl2303...) and ttyACM0 (cdc_acm). The
// one list by which the host lists ports, tells USB adapters from UARTs and
// writes a station's udev rules.
inline constexpr const char* kUsbSerialKernelNames[] = {"ttyUSB", "ttyACM"};

// The Windows device prefix that a port name may carry ("\\.\COM1").
inline constexpr std::string_view kDevicePrefix = "\\\\.\\";

// The name without a leading device prefix (one only), in any character type.
template <typename Char>
constexpr std::basic_string_view<Char> withoutDevicePrefix(std::basic_string_view<Char> name) {
    if (name.size() < kDevicePrefix.size()) return name;
    for (size_t i = 0; i < kDevicePrefix.size(); ++i)
        if (name[i] != static_cast<Char>(kDevicePrefix[i])) return name;
    return name.substr(kDevicePrefix.size());
}

// n of a "COMn" name ("COM" in any case, n >= 1 written without leading
// zeros, at most ten digits), or 0 when the name is not one.
template <typename Char>
constexpr uint64_t comPortNumber(std::basic_string_view<Char> name) {
    if (name.size() < 4 || name.size() > 13) return 0;
    for (size_t i = 0; i < 3; ++i) {
        const Char c = name[i] >= Char('a') && name[i] <= Char('z') ? Char(name[i] - Char('a') + Char('A')) : name[i];
        if (c != Char("COM"[i])) return 0;
    }
    if (name[3] == Char('0')) return 0;
    uint64_t n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < Char('0') || name[i] > Char('9')) return 0;
        n = n * 10 + static_cast<uint64_t>(name[i] - Char('0'));
    }
    return n;
}

// The device path on a POSIX system for a non-empty port name without its
// device prefix: a name that begins with '/' is a path; "COMn" is
// /dev/ttyS<n-1>; any other name lives under /dev.
inline std::string posixDevicePath(std::string_view bare) {
    if (const uint64_t n = comPortNumber(bare); n > 0) return "/dev/ttyS" + std::to_string(n - 1);
    return bare.front() == '/' ? std::string(bare) : "/dev/" + std::string(bare);
}

}  // namespace scan::ports
