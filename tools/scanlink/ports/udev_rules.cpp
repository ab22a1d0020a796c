#include "ports/udev_rules.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "ports/identity.hpp"
#include "scan_ports.hpp"

namespace scanlink {

namespace {

// The ASCII characters udev keeps in a link's name beside letters and
// digits (it makes any other one '_').
constexpr const char* kNameMarks = "#+-.:=@_";

bool asciiKept(unsigned char c) { return std::isalnum(c) != 0 || (c != 0 && std::strchr(kNameMarks, c) != nullptr); }

// The length of the UTF-8 sequence at `at` (a character beyond ASCII),
// or 0 when the bytes there are no valid UTF-8.
size_t utf8Length(const std::string& s, size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    else return 0;
    if (at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[at + i]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // C1 controls, and the line and paragraph separators.
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029) return 0;
    return n;
}

// A character as a sentence names it.
std::string shown(unsigned char c) {
    if (c == '\n' || c == '\r') return "a line end";
    if (c == '\t') return "a tab";
    if (c < 0x20 || c == 0x7F) return "a control character";
    if (c >= 0x80) return "bytes that are no UTF-8";
    if (c == '"') return "a double quote";
    if (c == '\'') return "a quote";
    if (c == ',') return "a comma";
    if (c == '/') return "a slash";
    if (c == '\\') return "a backslash";
    return std::string("'") + static_cast<char>(c) + "'";
}

// What a labels file's key is to udev: the match that finds its port.
struct KeyMatch {
    std::string match;  // KERNELS=="1-1.4:1.0", ATTRS{serial}=="A1B2C3"...
    std::string note;   // why no rule can follow it (match empty)
};

bool isUsbPortPath(const std::string& key) {
    // BUS-PORT[.PORT...]:CONFIG.INTERFACE: "1-1.4:1.0"
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < key.size() && std::isdigit(static_cast<unsigned char>(key[i]))) ++i;
        return i > from;
    };
    auto take = [&](char c) { return i < key.size() && key[i] == c ? (++i, true) : false; };
    if (!digits() || !take('-') || !digits()) return false;
    while (take('.'))
        if (!digits()) return false;
    return take(':') && digits() && take('.') && digits() && i == key.size();
}

bool isKernelTtyName(const std::string& key) {
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM", "COM"}) {
        const size_t n = std::strlen(prefix);
        if (key.size() > n && key.compare(0, n, prefix) == 0 &&
            key.find_first_not_of("0123456789", n) == std::string::npos)
            return true;
    }
    return false;
}

std::optional<KeyMatch> keyMatch(const std::string& key, std::string& why) {
    std::string name = key;
    std::string folder;  // "by-path", "by-id", or empty
    for (const char* f : {"by-path", "by-id"}) {
        const std::string prefix = std::string("/dev/serial/") + f + "/";
        if (name.rfind(prefix, 0) == 0) {
            folder = f;
            name = name.substr(prefix.size());
        }
    }
    if (name.empty()) {
        why = "the key '" + key + "' names no port";
        return std::nullopt;
    }
    if (folder.empty() && (name.front() == '/' || isKernelTtyName(name)))
        return KeyMatch{"", "'" + key + "' names a port by a name that can change with plug order: no stable name "
                                           "is made for it (key it by its USB port path, by-path name or serial number)"};
    for (const char c : name) {
        if (!asciiKept(static_cast<unsigned char>(c))) {
            why = "the key '" + key + "' holds " + shown(static_cast<unsigned char>(c)) +
                  ": a key in a udev rule may hold letters, digits and # + - . : = @ _ only";
            return std::nullopt;
        }
    }
    // A name under /dev/serial alone: by-id names begin with the bus
    // ("usb-FTDI_..."), by-path names hold it after the controller's place
    // ("pci-0000:00:14.0-usb-0:1.4:1.0-port0").
    if (folder.empty() && name.rfind("usb-", 0) == 0) folder = "by-id";
    if (folder.empty() && name.find("-usb-") != std::string::npos) folder = "by-path";
    if (!folder.empty()) return KeyMatch{"SYMLINK==\"serial/" + folder + "/" + name + "\"", ""};
    if (isUsbPortPath(name)) return KeyMatch{"KERNELS==\"" + name + "\"", ""};
    return KeyMatch{"SUBSYSTEMS==\"usb\", ATTRS{serial}==\"" + name + "\"", ""};
}

std::string kernelMatch() {
    std::string names;
    for (const char* prefix : scan::ports::kUsbSerialKernelNames) names += std::string(names.empty() ? "" : "|") + prefix + "[0-9]*";
    return "SUBSYSTEM==\"tty\", KERNEL==\"" + names + "\"";
}

}  // namespace

std::string udevLinkName(const std::string& label, std::string& why) {
    const std::string says = "the label '" + label + "' ";
    if (label.empty()) {
        why = "an empty label names no cradle";
        return {};
    }
    if (label.size() > 200) {
        why = says + "is longer than a device's name may be (200 bytes)";
        return {};
    }
    if (label.find("..") != std::string::npos || label == ".") {
        why = says + "holds \"..\" or is \".\", which name folders, not a cradle";
        return {};
    }
    std::string name;
    for (size_t i = 0; i < label.size();) {
        const auto c = static_cast<unsigned char>(label[i]);
        if (c == ' ' || asciiKept(c)) {
            name += c == ' ' ? '_' : static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = c >= 0x80 ? utf8Length(label, i) : 0;
        if (n == 0) {
            why = says + "holds " + shown(c) +
                  ": a device's name may hold letters, digits, spaces and # + - . : = @ _ only";
            return {};
        }
        name += label.substr(i, n);
        i += n;
    }
    return name;
}

UdevRules udevRules(const Labels& labels) {
    const std::string kernel = kernelMatch();
    UdevRules rules;
    rules.text =
        "# udev rules for a scanlink station, made by `scanlink udev-rules`;\n"
        "# `scanlink udev-rules [--labels FILE] --install` puts them in\n"
        "# /etc/udev/rules.d/" +
        std::string(kUdevRulesFileName) +
        " and has udev apply them.\n"
        "#\n"
        "# USB serial adapters: the group dialout (a station's service user) and\n"
        "# the user logged in at the seat may open them; no one else.\n" +
        kernel + ", GROUP=\"dialout\", MODE=\"0660\", TAG+=\"uaccess\"\n";
    std::vector<std::string> refused;
    std::map<std::string, std::string> linkOf;  // link name -> the label that took it
    std::string cradles;
    for (const auto& [key, label] : labels.entries) {
        std::string why;
        const std::string link = udevLinkName(label, why);
        if (link.empty()) refused.push_back(why);
        const std::optional<KeyMatch> match = keyMatch(key, why);
        if (!match) refused.push_back(why);
        if (link.empty() || !match) continue;
        if (match->match.empty()) {
            rules.notes.push_back(match->note);
            continue;
        }
        if (const auto taken = linkOf.find(link); taken != linkOf.end()) {
            refused.push_back(taken->second == label
                                  ? "the label '" + label + "' names two cradles: /dev/scanlink/" + link +
                                        " can stand for one only"
                                  : "the labels '" + taken->second + "' and '" + label + "' would both be /dev/scanlink/" +
                                        link);
            continue;
        }
        linkOf.emplace(link, label);
        rules.links.push_back(link);
        // ModemManager is told to leave a cradle alone: its probes are no
        // frames a scanner knows.
        cradles += kernel + ", " + match->match + ", SYMLINK+=\"scanlink/" + link + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
    }
    if (!refused.empty()) {
        std::string text;
        for (size_t i = 0; i < refused.size(); ++i) text += (i ? "; " : "") + refused[i];
        throw LabelsError(text);
    }
    if (!cradles.empty())
        rules.text += "#\n# The cradles the labels file names: /dev/scanlink/<label>, wherever the\n"
                      "# adapter is plugged in as its key says.\n" + cradles;
    return rules;
}

}  // namespace scanlink
