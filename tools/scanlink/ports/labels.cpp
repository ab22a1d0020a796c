// The header-only form, set as for job files.

#include "ports/labels.hpp"

#define TOML_HEADER_ONLY 1
// Has to stand before the include. With exceptions off, parse_file hands back a result that tests
// false on failure, and loadLabels depends on that.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>
#include <system_error>

namespace scanlink {

namespace fs = std::filesystem;

namespace {

std::string lineOf(const toml::node& node) {
    const auto& where = node.source().begin;
    return where.line > 0 ? "line " + std::to_string(where.line) + ": " : std::string();
}

// Where a path leads, or empty when it leads nowhere.
fs::path resolved(const fs::path& path) {
    // canonical fails for a path that does not exist; the error_code form turns this into an empty
    // result instead of an exception.
    std::error_code ec;
    fs::path target = fs::canonical(path, ec);
    return ec ? fs::path() : target;
}

bool matches(const std::string& key, const PortIdentity& id) {
    // Plain string comparisons come first and the file system is asked last. Empty fields are
    // skipped because an unknown value must not match anything.
    for (const std::string* name : {&id.port, &id.usbPath, &id.byPath, &id.byId, &id.serial})
        if (!name->empty() && key == *name) return true;
    for (const std::string* link : {&id.byPath, &id.byId})
        if (!link->empty() && key == fs::path(*link).filename().string()) return true;
    // A key without a separator, such as the serial number "A1B2C3", is not tried as a path, or it
    // would be looked up in the current directory.
    if (key.find('/') == std::string::npos && key.find('\\') == std::string::npos) return false;
    const fs::path device = resolved(id.device.empty() ? id.port : id.device);
    // Two paths that lead nowhere both resolve to empty and would compare equal, hence the test of
    // device first.
    return !device.empty() && resolved(key) == device;
}

}  // namespace

Labels loadLabels(const fs::path& file) {
    const std::string name = file.string();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw LabelsError("labels file " + name + ": no such file");
    toml::parse_result parsed = toml::parse_file(name);
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        std::ostringstream text;
        text << "labels file " << name << ": line " << e.source().begin.line << ": " << e.description();
        throw LabelsError(text.str());
    }
    Labels labels;
    // Runs parallel to labels.entries: both grow only after an entry has passed all checks, so one
    // index serves both.
    std::vector<uint32_t> lines;
    for (const auto& [key, value] : parsed.table()) {
        const std::string k(key.str());
        const std::string where = "labels file " + name + ": " + lineOf(value);
        if (k.empty()) throw LabelsError(where + "an empty key names no port");
        const auto* text = value.as_string();
        // Also catches a key left without quotes: 1-1.4 is a dotted key in TOML and yields a table
        // named "1-1".
        if (text == nullptr)
            throw LabelsError(where + "'" + k + "' must be a label in quotes (a USB port path, by-path name or "
                                                "serial number = \"Cradle 3\")");
        if (text->get().empty()) throw LabelsError(where + "'" + k + "' has an empty label");
        lines.push_back(value.source().begin.line);
        labels.entries.emplace_back(k, text->get());
    }
    // The file's order: the first entry that matches a port names it.
    std::vector<size_t> order(labels.entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lines[a] < lines[b]; });
    Labels sorted;
    for (size_t i : order) sorted.entries.push_back(labels.entries[i]);
    return sorted;
}

std::string labelFor(const Labels& labels, const PortIdentity& id) {
    for (const auto& [key, label] : labels.entries)
        if (matches(key, id)) return label;
    return {};
}

CradleName cradleName(const Labels& labels, const PortIdentity& id) {
    CradleName c;
    c.label = labelFor(labels, id);
    const std::string stable = id.stableName();
    const std::pair<const char*, std::string> fields[] = {
        {"stable_name", stable},  {"usb_path", id.usbPath}, {"by_path", id.byPath},
        {"by_id", id.byId},       {"serial", id.serial},    {"vendor_product", id.vendorProduct()},
    };
    for (const auto& [key, value] : fields)
        if (!value.empty()) c.identity[key] = value;
    // The path "1-1.4:1.0" and serial "A1B2C3" join to "1-1.4:1.0 A1B2C3". With only one of them
    // known there is no stray space, and with neither the brackets are dropped.
    std::string known = stable;
    if (!id.serial.empty()) known += (known.empty() ? "" : " ") + id.serial;
    c.shown = !c.label.empty() ? c.label : known.empty() ? id.port : id.port + " [" + known + "]";
    return c;
}

std::string shortCradleName(const Labels& labels, const PortIdentity& id) {
    if (std::string label = labelFor(labels, id); !label.empty()) return label;
    std::string name = id.port;
    // Both separators count, so "\\.\COM3" shortens to "COM3". A name that ends in a separator
    // stays whole rather than becoming empty.
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos && slash + 1 < name.size())
        name = name.substr(slash + 1);
    if (id.usbPath.empty()) return name;
    // Cuts "1-1.4:1.0" to "1-1.4"; without a colon find gives npos and the whole path is kept.
    return name + " @ " + id.usbPath.substr(0, id.usbPath.find(':'));
}

// Asks the system for the port's identity on each call; a caller that already holds a PortIdentity
// can use the other overload and skip that lookup.
CradleName cradleName(const Labels& labels, const std::string& port) {
    return cradleName(labels, portIdentity(port));
}

}  // namespace scanlink
