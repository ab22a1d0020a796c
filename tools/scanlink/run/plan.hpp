// A dry run's plan for one scanner: the program it holds and what the job
// would write, set and compare there, changing nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/job.hpp"
#include "scan_models.hpp"

namespace scanlink {

// A device file that a collect job would read, as the dry run found it.
struct PlannedRead {
    int index = 0;
    std::string deviceFile;
    std::optional<bool> held;  // nullopt: the scanner did not say
    std::string pcFile;        // the name its copy would get, relative to the job file
    bool newOnly = true;
    bool deleteAfter = false;
    bool required = false;
};

// The plan (a result's "plan"): "program" (the text of the device program's
// head, null without a program) and "program_match_code" (its first match
// word, hex), "writes" [{index, file, bytes, device_file, address, region,
// sha256, pinned, and for a program file its "match_code"}], "clock" (when
// the job sets it) and "verify". `programHead`: the head of the program on
// the scanner, if it holds one. The job's files are read to hash them.
// With `reads`: "reads" [{index, device_file, held (null: unknown),
// pc_file, new_only, delete_after, required}].
nlohmann::json dryRunPlan(const std::optional<scan::models::Head>& programHead, const Job& job,
                          const scan::models::Model& model, const std::vector<PlannedRead>& reads = {});

}  // namespace scanlink
