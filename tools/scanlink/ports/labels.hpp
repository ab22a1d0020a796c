// Labels for cradles: a production line names a cradle by where it is
// plugged in ("Cradle 3"), not by /dev/ttyUSB3, which changes with plug
// order. A labels file (TOML) maps a key to a label:
//
//   "1-1.4:1.0" = "Cradle 3"                                   # a USB port path
//   "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0" = "Cradle 4"
//   "A1B2C3" = "Spare unit"                                    # an adapter's serial number
//
// A key matches a port when it is the port's USB port path, its by-path or
// by-id name (whole, or the name under /dev/serial/by-path or by-id), its
// adapter's serial number, the port's name as given, or any path that
// resolves to the port's device (so a link made anywhere to the device
// names it too).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ports/identity.hpp"

namespace scanlink {

// A labels file that cannot be used: what is wrong, and where.
class LabelsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Labels {
    std::vector<std::pair<std::string, std::string>> entries;  // key, label, in file order
};

// Reads a labels file: top-level keys, each with a non-empty string label.
// Throws LabelsError naming the file (and the line) for a file that cannot
// be read or parsed, a value that is no string, an empty key or label, or a
// table.
Labels loadLabels(const std::filesystem::path& file);

// The label of the port `id` (the first entry that matches), or empty.
std::string labelFor(const Labels& labels, const PortIdentity& id);

// How a run and a watch show a port: its label when one names it, else its
// name with its stable identity ("/dev/ttyUSB0 [1-1.4:1.0 A1B2C3]": the
// by-path name or USB port path, and the adapter's serial number), else
// its name alone. `identity` holds what is known for the JSON (stable_name,
// usb_path, by_path, by_id, serial, vendor_product); empty when nothing is.
struct CradleName {
    std::string shown;
    std::string label;
    nlohmann::json identity = nlohmann::json::object();
};
CradleName cradleName(const Labels& labels, const std::string& port);
CradleName cradleName(const Labels& labels, const PortIdentity& id);

// A name short enough for a station's tile: the label when one names the
// port; else the port's own last part with the USB port it hangs on
// ("ttyUSB0 @ 1-1.4", the interface left out); else the last part alone
// ("ttyS1", "COM3", "cradle01").
std::string shortCradleName(const Labels& labels, const PortIdentity& id);

}  // namespace scanlink
