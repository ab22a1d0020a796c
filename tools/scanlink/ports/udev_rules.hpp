// A Linux station's udev rules: the access a station needs to its USB
// serial adapters (the group dialout and the user at the seat, never every
// user), and for each cradle a labels file names (ports/labels.hpp) a
// stable name, /dev/scanlink/<label>, that follows the cradle's USB port or
// adapter across replugs and reboots.
//
// Labels and keys come from a file someone else wrote: each is checked
// before anything of it goes into a rule, and a file with one that could
// change a rule (quotes, commas, slashes, backslashes, line ends, "..",
// udev's $ and % substitutions, glob characters) is refused whole.
#pragma once

#include <string>
#include <vector>

#include "ports/labels.hpp"

namespace scanlink {

// The file's name in /etc/udev/rules.d: after 60-serial.rules, whose
// /dev/serial/by-path and by-id links the rules for such keys match, and
// before 73-seat-late.rules, which turns the "uaccess" tag into the seat
// user's access.
inline constexpr const char* kUdevRulesFileName = "61-scanlink.rules";

// The name under /dev/scanlink that a label gives: the label with each
// space made '_' ("Cradle 3" gives "Cradle_3"); udev splits a link's name
// at spaces. Empty with the reason in `why` (a sentence) for a label that
// cannot be a link's name.
std::string udevLinkName(const std::string& label, std::string& why);

struct UdevRules {
    std::string text;                // the rules file
    std::vector<std::string> links;  // the names made under /dev/scanlink, in file order
    // Entries that name a port by what changes with plug order or by a path
    // the rules cannot follow ("/dev/ttyUSB3"): no stable name, said why.
    std::vector<std::string> notes;
};

// The rules for `labels` (none: the adapters' access alone). Throws
// LabelsError with one sentence per refused entry for labels or keys that
// cannot go into a rule, or two cradles given one name.
UdevRules udevRules(const Labels& labels);

}  // namespace scanlink
