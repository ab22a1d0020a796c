// scanlink run --watch: one port's share of a watch, in its worker.
#pragma once

#include <functional>
#include <string>

#include "worker.hpp"

namespace scanlink {

// Hot-plug: waits for a scanner to answer on `port`, runs the job, waits for
// it to go away and to answer again, and so on; ends when the port goes or
// on interruption. Each result goes out as a "done" event.
void watchPort(const RunSettings& settings, const std::string& port, const EventSink& emit,
               const std::function<bool()>& interrupted);

}  // namespace scanlink
