// What a job run is given beside its job file: the settings every worker of
// a run shares, and the limits of --retries (which the pages offer too).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "history/writer.hpp"
#include "ports/labels.hpp"
#include "run/job.hpp"

namespace scanlink {

// The most --retries a run takes: the back-off grows with each try (half a
// second more each time), so 20 already wait almost two minutes.
inline constexpr int kMaxRetries = 20;
// The --retries of a run not told otherwise (and the pages' first value).
inline constexpr int kDefaultRetries = 2;

struct RunSettings {
    Job job;
    uint32_t baud = 115200;
    int retries = kDefaultRetries;  // extra tries of a failed step
    int backoffMs = 500;      // before try n: backoffMs * (n - 1)
    bool dryRun = false;
    // For a collect job's names ({run}, {date}, {time}, {label}) and its
    // new-only check (the history's last copy of each file).
    std::string runId;
    std::time_t runTime = 0;
    Labels labels;
    HistorySettings history;
};

}  // namespace scanlink
