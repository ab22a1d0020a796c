// One scanner's share of a job: runs in a process of its own (the libraries
// keep one process-wide port), reports what it does as events and returns
// the port's result. The files it makes for itself are in the stop's list
// of temporaries (stop/stop.hpp), so that a hard stop removes them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/image.hpp"
#include "device/libs.hpp"
#include "run/events.hpp"
#include "run/job.hpp"
#include "run/settings.hpp"

namespace scanlink {

// Runs the job on `port` with the libraries of this process. `interrupted`
// is asked between steps and tries: once true, nothing more is started.
// The result: port, ok, model, steps, seconds, error, cut_at, port_gone,
// dry_run and plan (run/plan.hpp).
Result runJobOnPort(const RunSettings& settings, const std::string& port, const EventSink& emit,
                    const std::function<bool()>& interrupted);

}  // namespace scanlink
