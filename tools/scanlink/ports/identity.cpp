// The parts of a port's identity that are the same on every platform.

#include "ports/identity.hpp"
#include "scan_ports.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace scanlink {

namespace {

// Changes bytes one for one, so the result has the length of the input and an offset found in it
// also fits the original string. The cast matters: std::toupper is undefined for a negative char.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool isUsbSerialKernelName(const std::string& tty) {
    // rfind with position 0 tests the start of the name only. The bare kernel name is expected:
    // "ttyUSB3" can match, "/dev/ttyUSB3" cannot.
    for (const char* prefix : scan::ports::kUsbSerialKernelNames)
        if (tty.rfind(prefix, 0) == 0) return true;
    return false;
}

std::string PortIdentity::vendorProduct() const {
    return vendorId.empty() ? std::string() : vendorId + ":" + productId;
}

std::string PortIdentity::stableName() const { return !byPath.empty() ? byPath : usbPath; }

UsbInstanceId parseUsbInstanceId(const std::string& id) {
    UsbInstanceId parsed;
    // Tags are searched in this uppercase copy, while serial numbers are cut from `id` itself and
    // so keep their case.
    const std::string up = upper(id);
    // The hardware part: "USB\VID_0403&PID_6001[&MI_00]" or the FTDI bus
    // driver's "FTDIBUS\VID_0403+PID_6001+A1B2C3A".
    const size_t first = up.find('\\');
    if (first == std::string::npos) return parsed;
    const size_t second = up.find('\\', first + 1);
    // The text between the first two backslashes, or all that follows the first when there is no
    // second.
    const std::string hardware = up.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    auto field = [&](const char* tag) -> std::string {
        const size_t at = hardware.find(tag);
        if (at == std::string::npos) return {};
        // Each tag is four characters long, so the digits start at at + 4: "PID_6001" gives
        // "6001". A value cut short or not hexadecimal counts as missing.
        std::string hex = hardware.substr(at + 4, 4);
        if (hex.size() != 4 || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return {};
        return lower(hex);
    };
    parsed.vendorId = field("VID_");
    parsed.productId = field("PID_");
    // A fresh result is returned so that a vendor id found alone does not get out; readUsb on
    // Windows takes a filled vendorId as the sign of a USB device.
    if (parsed.vendorId.empty() || parsed.productId.empty()) return {};
    parsed.interface = hardware.find("&MI_") != std::string::npos;
    const std::string bus = up.substr(0, first);
    if (bus == "FTDIBUS") {
        // VID_0403+PID_6001+<serial><port letter>
        const size_t plus = hardware.find('+', hardware.find("PID_"));
        if (plus != std::string::npos) {
            // For "FTDIBUS\VID_0403+PID_6001+A1B2C3A", first is 7, plus is 17 and hardware has 25
            // characters, so 7 are taken from offset 26: "A1B2C3A", then "A1B2C3" without the port
            // letter.
            std::string serial = id.substr(first + 1 + plus + 1, hardware.size() - plus - 1);
            if (serial.size() > 1) serial.pop_back();  // the letter of the chip's port: A, B...
            parsed.serial = serial;
        }
        return parsed;
    }
    // A USB device's instance part is its serial number when the device
    // reported one; Windows makes one up with '&' in it otherwise.
    if (second != std::string::npos && !parsed.interface) {
        // An interface of a composite device skips this step and keeps an empty serial, which lets
        // readUsb take the number from a device node further up.
        const std::string instance = id.substr(second + 1);
        if (!instance.empty() && instance.find('&') == std::string::npos) parsed.serial = instance;
    }
    return parsed;
}

nlohmann::json portIdentityJson(const PortIdentity& id) {
    // These four keys are present in each object, even when empty or false. The fields below
    // appear only when filled in, so a reader has to test for them.
    nlohmann::json j = {{"port", id.port}, {"device", id.device}, {"usb", id.usb}, {"console", id.console}};
    const std::pair<const char*, const std::string*> fields[] = {
        {"driver", &id.driver},   {"usb_path", &id.usbPath},         {"vendor_id", &id.vendorId},
        {"product_id", &id.productId}, {"serial", &id.serial},       {"manufacturer", &id.manufacturer},
        {"product", &id.product}, {"by_path", &id.byPath},           {"by_id", &id.byId},
        {"friendly_name", &id.friendlyName},
    };
    for (const auto& [key, value] : fields)
        if (!value->empty()) j[key] = *value;
    if (const std::string stable = id.stableName(); !stable.empty()) j["stable_name"] = stable;
    return j;
}

std::string portIdentityText(const PortIdentity& id) {
    std::string line = id.port;
    // The separator is added together with the part, so a missing field leaves no gap in the line.
    auto add = [&](const std::string& part) {
        if (!part.empty()) line += "  " + part;
    };
    add(id.driver);
    if (!id.usbPath.empty()) add("usb " + id.usbPath);
    add(id.vendorProduct());
    if (!id.serial.empty()) add("serial " + id.serial);
    std::string maker = id.manufacturer;
    // The space goes in only when a manufacturer precedes the product, so either string can stand
    // alone inside the quotes.
    if (!id.product.empty()) maker += (maker.empty() ? "" : " ") + id.product;
    if (!maker.empty()) add("\"" + maker + "\"");
    if (id.console) add("(system console)");
    if (!id.friendlyName.empty()) line += "\n    " + id.friendlyName;
    if (!id.byPath.empty()) line += "\n    " + id.byPath;
    if (!id.byId.empty()) line += "\n    " + id.byId;
    return line;
}

std::vector<std::string> usbSerialPorts() {
    std::vector<std::string> ports;
    for (const PortIdentity& id : presentPorts())
        if (id.usb && !id.console) ports.push_back(id.port);
    return ports;
}

std::string usbSerialPortsText() {
#ifdef _WIN32
    return "USB COM ports";
#else
    std::string names;
    // Built from the same list that isUsbSerialKernelName tests, so the text follows when a prefix
    // is added there.
    for (const char* prefix : scan::ports::kUsbSerialKernelNames) names += std::string(names.empty() ? "" : ", ") + "/dev/" + prefix + "*";
    return "USB serial adapters (" + names + ")";
#endif
}

}  // namespace scanlink
