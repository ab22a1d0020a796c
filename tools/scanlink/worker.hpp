// One scanner's share of a job: runs in a process of its own (the libraries
// keep one process-wide port), reports what it does as events and returns
// the port's result.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "image.hpp"
#include "job.hpp"
#include "libs.hpp"

namespace scanlink {

struct RunSettings {
    Job job;
    uint32_t baud = 115200;
    int retries = 2;          // extra tries of a failed step
    int backoffMs = 500;      // before try n: backoffMs * (n - 1)
    bool dryRun = false;
};

// Events, each a JSON object with "e": "model" (model), "step" (step, try),
// "progress" (pct), "waiting", "done" (result), "scratch" (path: the folder
// of the worker's own files, for the parent to remove after a hard stop).
using EventSink = std::function<void(const nlohmann::json&)>;

// Runs the job on `port` with the libraries of this process. `interrupted`
// is asked between steps and tries: once true, nothing more is started.
// The result: port, ok, model, steps [{step, result, tries, seconds,
// error, device_file_lost}], seconds, error, cut_at, plan (dry run).
nlohmann::json runJobOnPort(const RunSettings& settings, const std::string& port, const EventSink& emit,
                            const std::function<bool()>& interrupted);

// Hot-plug: waits for a scanner to answer on `port`, runs the job, waits for
// it to go away and to answer again, and so on; ends when the port goes or
// on interruption. Each result goes out as a "done" event.
void watchPort(const RunSettings& settings, const std::string& port, const EventSink& emit,
               const std::function<bool()>& interrupted);

// Removes the files the worker made for itself (its copies of the job's
// files, a read-back in progress); safe in a signal handler, for a hard stop
// (POSIX; on Windows the parent removes them once the worker is gone, see
// the "scratch" event).
void removeWorkerFiles();

}  // namespace scanlink
