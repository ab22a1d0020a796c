// `scanlink stats`: the history summed up per unit and per group, computed
// in the database (SQL aggregates and window functions) whatever its size.
//
// A unit is one scanner's pass through a job run (the records of one run on
// one port from a "link" step to the next: a watch links each scanner put
// in the cradle anew) or one single command (its record, or a snapshot's
// records, which share their time). A unit passed when every record of it
// passed; it failed otherwise, and was left without a file when one of its
// records says a device file was deleted and not written again; it passed
// at the first try when every record of it took one try.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/store.hpp"
#include "ports/labels.hpp"

namespace scanlink {

// The units are kept in a table of their own, `units`, a row each, which a
// trigger on `records` updates as each record comes (the schema's version
// 3, in sqlite.cpp and postgres_posix.cpp): a summary reads the units, not
// the records. Its columns that a filter (historyWhere) names have the
// records' names: time_utc (the unit's start), station, operator, port,
// port_by_path, port_by_id, model, device_file, pc_file and pc_sha256 (of
// its program, file 0, else of its first file), ok (it passed).
// The statement that makes the units of the records there already, when a
// store is migrated to version 3 (the same text for both stores).
extern const char* const kUnitsOfRecords;
// A unit's cradle: its stable identity, the by-path name, else the by-id
// name, else the port. A macro, so that the SQLite file's index on it (in
// the schema's literal text) is the very expression the summary groups by.
#define SCAN_UNIT_CRADLE "coalesce(nullif(port_by_path, ''), nullif(port_by_id, ''), port)"

enum class StatsBy { Cradle, Port, Model, Image, Operator, Station, Day, Hour, Error };

// "cradle", "port", ... and back; nullopt for any other word.
std::optional<StatsBy> parseStatsBy(const std::string& word);
const char* statsByName(StatsBy by);
// The words, for messages: "cradle, port, model, image, operator, station, day, hour, error".
std::string statsByWords();

struct FailureCount {
    std::string text;  // the error of a failed unit's first failed record
    int64_t units = 0;
};

struct StatsGroup {
    std::string station;  // --by cradle: the station the cradle is on
    std::string key;      // the cradle's stable identity, the port, model, image, ...
    std::string label;    // --by cradle: its label, when a labels file names it
    int64_t units = 0, passed = 0, failed = 0, leftWithoutFile = 0, firstPass = 0, retries = 0;
    double medianSeconds = 0, p95Seconds = 0;
    std::vector<FailureCount> failures;  // most frequent first, at most kStatsFailureTexts
};

// One cradle's counts, for its health (history/cradle_health.hpp).
struct CradleCount {
    std::string station;
    std::string cradle;  // its stable identity: by-path name, else by-id name, else the port
    std::string label;
    int64_t units = 0, failed = 0;
};

inline constexpr int kStatsFailureTexts = 3;

struct StatsSummary {
    StatsBy by = StatsBy::Cradle;
    std::vector<StatsGroup> groups;   // in the order of their keys (--by error: most units first)
    std::vector<CradleCount> cradles; // every cradle, whatever the grouping
};

// The one SELECT that computes a summary (groups, their failure texts, the
// cradles' counts) in `dialect`, its values appended to `params`.
std::string statsSql(StatsBy by, const HistoryFilter& filter, SqlDialect dialect, std::vector<std::string>& params);
// The summary of the records that pass `filter`, computed by the store.
// Throws HistoryError.
StatsSummary historyStats(HistoryStore& store, StatsBy by, const HistoryFilter& filter);

// Names the cradles (groups and counts) that `labels` gives a label.
void labelCradles(StatsSummary& summary, const Labels& labels);

// A group's name for people: the label, or the key ("(none)" when empty).
std::string statsGroupName(const StatsSummary& summary, const StatsGroup& group);

}  // namespace scanlink
