// A worker's transfer with its progress reported as events: the library
// fills a percent cell as it goes, and a "progress" event goes out every
// 200 ms while it changes.
#pragma once

#include <cstdint>
#include <functional>

#include "run/events.hpp"

namespace scanlink {

// Runs `transfer` (given the cell to fill) and returns what it returns,
// sending progress events (of `bytes` in all) through `emit` meanwhile.
bool withProgress(const EventSink& emit, uint32_t bytes, const std::function<bool(int32_t* progress)>& transfer);

}  // namespace scanlink
