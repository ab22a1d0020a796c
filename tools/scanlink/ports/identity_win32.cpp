// What Windows knows of a COM port, from SetupAPI: the port devices of the
// Ports and Modem classes that are present carry their COM name (the
// "PortName" value of the device's key), a friendly name, the maker from
// the driver's INF and the driver's service. A USB adapter's vendor,
// product and serial number are in the device instance ids of the port or
// of the USB device above it ("USB\VID_0403&PID_6001\A1B2C3"), where it is
// plugged in is its location path.
// After windows.h:
// The property keys are defined here (no import library holds them).
// After initguid.h:

#include "ports/identity.hpp"

#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <initguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <string>
#include <vector>

#include "scan_ports.hpp"
#include "sys/host.hpp"
#include "text.hpp"

namespace scanlink {

namespace {

std::string utf8(const std::wstring& wide) {
    return scan::toUtf8(std::u16string(wide.begin(), wide.end()));
}

// A string property of a device (SPDRP_*), empty when it has none.
std::wstring deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                             sizeof buffer - sizeof(wchar_t), nullptr))
        return {};
    if (type != REG_SZ && type != REG_MULTI_SZ) return {};
    return buffer;  // a multi-string's first string
}

// A string property of a device node (CM_DRP_*), empty when it has none.
std::wstring nodeProperty(DEVINST node, ULONG property) {
    wchar_t buffer[1024] = {};
    ULONG type = 0;
    ULONG size = sizeof buffer - sizeof(wchar_t);
    if (::CM_Get_DevNode_Registry_PropertyW(node, property, &type, buffer, &size, 0) != CR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_MULTI_SZ) return {};
    return buffer;
}

std::wstring nodeId(DEVINST node) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return id;
}

// The COM name a port device was given, from its device key.
std::wstring portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::wstring(name) : std::wstring();
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

namespace {

// Fills in what the device nodes from the port's own up to its USB device
// say: vendor, product, serial number, product string, location.
void readUsb(DEVINST node, PortIdentity& id) {
    for (int depth = 0; depth < 4; ++depth) {
        const std::string instance = utf8(nodeId(node));
        const UsbInstanceId usb = parseUsbInstanceId(instance);
        if (!usb.vendorId.empty()) {
            id.usb = true;
            if (id.vendorId.empty()) {
                id.vendorId = usb.vendorId;
                id.productId = usb.productId;
            }
            if (id.serial.empty()) id.serial = usb.serial;
            if (id.usbPath.empty()) id.usbPath = utf8(nodeProperty(node, CM_DRP_LOCATION_PATHS));
            if (id.usbPath.empty()) id.usbPath = utf8(nodeProperty(node, CM_DRP_LOCATION_INFORMATION));
            // The whole device (not one of its interfaces) ends the walk.
            if (upper(instance).rfind("USB\\", 0) == 0 && !usb.interface) {
                if (id.product.empty()) id.product = utf8(nodeProperty(node, CM_DRP_DEVICEDESC));
                return;
            }
        }
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return;
        node = parent;
    }
}

// Every present port device of the Ports and Modem classes, by COM name.
std::vector<PortIdentity> portDevices() {
    std::vector<PortIdentity> found;
    for (const GUID* cls : {&GUID_DEVCLASS_PORTS, &GUID_DEVCLASS_MODEM}) {
        HDEVINFO set = ::SetupDiGetClassDevsW(cls, nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) continue;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
            const std::string name = utf8(portNameOf(set, device));
            if (upper(name).rfind("COM", 0) != 0) continue;  // LPT1 and the like
            PortIdentity id;
            id.port = name;
            id.device = portDevicePath(name);
            id.friendlyName = utf8(deviceProperty(set, device, SPDRP_FRIENDLYNAME));
            id.manufacturer = utf8(deviceProperty(set, device, SPDRP_MFG));
            id.driver = utf8(deviceProperty(set, device, SPDRP_SERVICE));
            // The product string the device itself reported, when Windows
            // kept it (Vista and later).
            wchar_t text[512] = {};
            DEVPROPTYPE type = 0;
            if (::SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                            reinterpret_cast<BYTE*>(text), sizeof text - sizeof(wchar_t), nullptr, 0) &&
                type == DEVPROP_TYPE_STRING)
                id.product = utf8(text);
            readUsb(device.DevInst, id);
            found.push_back(std::move(id));
        }
        ::SetupDiDestroyDeviceInfoList(set);
    }
    return found;
}

bool sameName(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

}  // namespace

PortIdentity portIdentity(const std::string& name) {
    const std::string bare(scan::ports::withoutDevicePrefix(std::string_view(name)));
    for (PortIdentity& id : portDevices())
        if (sameName(id.port, bare)) {
            id.port = name;
            return id;
        }
    PortIdentity id;
    id.port = name;
    id.device = portDevicePath(name);
    return id;
}

// Every COM port the system lists (the serial device map and the DOS device
// names, as listPorts finds them), and any port device SetupAPI has beyond
// those; what SetupAPI knows of each. A port with no device there (wine's
// COM ports) is listed with its name alone.
std::vector<PortIdentity> presentPorts() {
    std::vector<PortIdentity> devices = portDevices();
    std::vector<PortIdentity> ports;
    for (const std::string& name : listPorts()) {
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [&](const PortIdentity& d) { return sameName(d.port, name); });
        if (it != devices.end()) {
            ports.push_back(*it);
            devices.erase(it);
        } else {
            PortIdentity id;
            id.port = name;
            id.device = portDevicePath(name);
            ports.push_back(id);
        }
    }
    for (PortIdentity& d : devices) ports.push_back(std::move(d));
    // COM2 before COM10.
    std::sort(ports.begin(), ports.end(), [](const PortIdentity& a, const PortIdentity& b) {
        const auto number = [](const std::string& n) { return std::atoi(n.c_str() + std::min<size_t>(3, n.size())); };
        return number(a.port) != number(b.port) ? number(a.port) < number(b.port) : a.port < b.port;
    });
    return ports;
}

}  // namespace scanlink
