// The history's records of the single commands, from what their Host saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_host.hpp"
#include "history/record.hpp"

namespace scanlink {

// Whether the single command `command` ("write", "clock set"...) reads or
// changes a scanner, and so leaves a record.
bool recordedCommand(const std::string& command);

// The record of a single command that ran on the host's port and ended with
// `exitCode` (1: failed, 130: interrupted), begun at `startedMs`.
HistoryRecord commandRecord(Host& host, int exitCode, int64_t startedMs, double seconds);
// The records of a single command: that one record, or for a snapshot one
// for each file it read.
std::vector<HistoryRecord> commandRecords(Host& host, int exitCode, int64_t startedMs, double seconds);

}  // namespace scanlink
