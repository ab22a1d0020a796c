// scanlink run: a job file on one or many scanners at once, on hot-plugged
// ones with --watch, or checked only with --dry-run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "history/writer.hpp"
#include "ports/allowed.hpp"
#include "run/settings.hpp"

namespace scanlink {

struct RunOptions {
    std::string job;
    std::vector<std::string> ports;  // paths, names or patterns ('/dev/ttyUSB*')
    uint32_t baud = 115200;
    int retries = kDefaultRetries;
    int backoffMs = 500;
    bool dryRun = false;
    bool watch = false;
    bool json = false;
    bool quiet = false;
    bool worker = false;  // this process is one port's worker of a parent run
    bool events = false;       // with json: every worker event as a line on standard output
    bool stopOnInput = false;  // each byte on standard input (and its end) is one Ctrl-C
    std::string labels;   // a labels file: cradle names shown in place of the ports'
    // The ports this run may open, when a parent program decides
    // (--only-port, --only-usb-ports): none given and no USB flag, any.
    std::vector<std::string> onlyPorts;
    bool onlyUsbPorts = false;
    HistorySettings history;  // the parent records every step of every port
    std::string runId;        // a worker's: the run's id and start (child::kRunId, kRunTime)
    int64_t runTime = 0;
};

// The ports a run may open: nothing when any (a run from the command line).
std::optional<AllowedPorts> allowedPorts(const RunOptions& options);
// What a run says of a port outside them, as that port's result.
std::string notAllowedText(const std::string& port);

// Runs the job; returns the exit code: 0 when every scanner succeeded, 1
// when one failed, 2 for a job file or arguments that cannot run.
int cmdRun(const RunOptions& options);

}  // namespace scanlink
