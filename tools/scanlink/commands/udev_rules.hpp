// scanlink udev-rules: the udev rules of a Linux station (ports/udev_rules.hpp),
// printed, or installed and put to work at once.
#pragma once

#include <string>

#include "commands/command_host.hpp"

namespace scanlink {

struct UdevRulesOptions {
    std::string labels;                      // a labels file; empty: the adapters' access alone
    bool install = false;                    // write the file into `rulesDir` and reload udev
    std::string rulesDir = "/etc/udev/rules.d";
};

// Prints the rules (--json: the report's "rules"), or with `install`
// writes them to rulesDir/61-scanlink.rules (under a temporary name, then
// renamed over the old file) and has udev read them again and apply them
// to the tty devices present (udevadm control --reload; udevadm trigger
// --subsystem-match=tty --action=change). A labels file with an entry
// that cannot go into a rule is refused and nothing is written.
void cmdUdevRules(Host& host, const UdevRulesOptions& options);

}  // namespace scanlink
