// scanlink history: the records, newest first, filtered; a table for
// people, or JSON or CSV for scripts and spreadsheets.
#pragma once

#include "history/query.hpp"

namespace scanlink {

// Runs `scanlink history`; returns the exit code (2: a filter that cannot be
// read, 1: the history cannot be read).
int cmdHistory(const HistoryQuery& query);

}  // namespace scanlink
