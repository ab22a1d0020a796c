// A station's file of `scanlink ui` options (`scanlink ui --config FILE`),
// so that a service starts the pages with what /etc/scanlink/station.toml
// says:
//
//   listen = "0.0.0.0:8080"
//   jobs = "/etc/scanlink/jobs"
//   ports = ["/dev/scanlink/*"]          # or one text
//   labels = "/etc/scanlink/labels.toml"
//   token_file = "/var/lib/scanlink/ui-token"
//
// A relative path (of jobs, labels, token_file) is taken from the file's
// own folder; ports are names or patterns as --port takes them ("COM3",
// "ttyUSB0", "/dev/scanlink/*").
#pragma once

#include <string>

#include "ui/server.hpp"

namespace scanlink {

// Fills in the options of `options` that the command line left unset from
// `file` (the command line's own win). False with the reason in `error`
// (naming the file, and the line) for a file that cannot be read or
// parsed, a key it does not know, or a value of the wrong kind.
bool readUiConfig(const std::string& file, UiOptions& options, std::string& error);

}  // namespace scanlink
