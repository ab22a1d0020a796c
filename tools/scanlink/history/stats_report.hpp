// What `scanlink stats` prints of a summary (history/stats.hpp) and of its
// cradles' health (history/cradle_health.hpp): JSON, CSV, a table.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "history/cradle_health.hpp"
#include "history/stats.hpp"

namespace scanlink {

// The health of the summary's cradles, each named by its label or its
// stable identity.
CradleHealth summaryHealth(const StatsSummary& summary);

// {"command": "stats", "ok": true, "by": "cradle", "groups": [...],
// "cradle_health": {...}} (the README says each field).
nlohmann::json statsJson(const StatsSummary& summary, const CradleHealth& health);
// The groups as CSV (RFC 4180, lines end with CR LF), a header line first;
// every cell through csvCell (history/query.hpp), as history's CSV.
std::string statsCsv(const StatsSummary& summary);
// The groups as a table, then a "Cradle health" section; with `columns`
// (a terminal's width, 0: unknown) every line is cut to fit.
std::string statsTable(const StatsSummary& summary, const CradleHealth& health, size_t columns);

}  // namespace scanlink
