// What a worker reports while it runs a job on its port: the events that
// go from the worker to the run that started it, and from the run to the
// program that drives it (scanlink ui).
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace scanlink {

// Events, each a JSON object with "e": "model" (model), "step" (step, try),
// "progress" (pct), "waiting", "done" (result), "scratch" (path: the folder
// of the worker's own files, for the parent to remove after a hard stop).
using EventSink = std::function<void(const nlohmann::json&)>;

}  // namespace scanlink
