// scanlink snapshot: every file a configured scanner (a golden unit) holds,
// read into a folder with a job file that writes them all back.
#pragma once

#include <string>

#include "commands/command_host.hpp"

namespace scanlink {

// Reads every file the scanner on the host's port holds into `dir` (named
// as the device names them) and writes `dir`/job.toml, which writes them
// back in table order with each file's SHA-256 pinned, then verifies them
// and sets the clock (on a model that has one). `dir` must be new or an
// empty folder: a snapshot never replaces a file of the user's (UsageError
// before anything is sent). A snapshot that fails leaves nothing behind.
void cmdSnapshot(Host& host, const std::string& dir);

// The name of the job file in a snapshot's folder.
inline constexpr const char* kSnapshotJobName = "job.toml";

}  // namespace scanlink
