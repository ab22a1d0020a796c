// The history's records of a run's steps, from what its workers report: a
// step that ended, and the step a worker was in when it was cut. The run's
// own fields (port and its identity, model, job, run id) are the caller's
// to fill.
#pragma once

#include <string>

#include "history/record.hpp"
#include "run/events.hpp"

namespace scanlink {

// The record of a step that ended.
HistoryRecord stepRecord(const event::StepEnd& end);

// The record of `step`, in progress when its worker ended without a result:
// as far as it is known, with the error and seconds of `cut`, the result
// the run made for that worker (cutWorkerResult). A download cut short
// leaves its device file lost.
HistoryRecord cutStepRecord(const std::string& step, const Result& cut);

}  // namespace scanlink
