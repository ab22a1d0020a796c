// scanlink stats: the history summed up per cradle, port, model, image,
// operator, station, day, hour or failure text, with the cradles' health;
// a table for people, or JSON or CSV for scripts and spreadsheets.
#pragma once

#include <string>

#include "history/query.hpp"

namespace scanlink {

struct StatsQuery {
    HistoryQuery filters;  // --history, --since, --until, --port, --model, --sha256, --json, --csv
    std::string by = "cradle";
    std::string labels;    // a labels file naming cradles (as run's)
};

// Runs `scanlink stats`; returns the exit code (2: a grouping, filter or
// labels file that cannot be used, 1: the history cannot be read).
int cmdStats(const StatsQuery& query);

}  // namespace scanlink
