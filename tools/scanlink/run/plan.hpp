// A dry run's plan for one scanner: the program it holds and what the job
// would write, set and compare there, changing nothing.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "run/job.hpp"
#include "scan_models.hpp"

namespace scanlink {

// The plan (a result's "plan"): "program" (the text of the device program's
// head, null without a program) and "program_match_code" (its first match
// word, hex), "writes" [{index, file, bytes, device_file, address, region,
// sha256, pinned, and for a program file its "match_code"}], "clock" (when
// the job sets it) and "verify". `programHead`: the head of the program on
// the scanner, if it holds one. The job's files are read to hash them.
nlohmann::json dryRunPlan(const std::optional<scan::models::Head>& programHead, const Job& job,
                          const scan::models::Model& model);

}  // namespace scanlink
