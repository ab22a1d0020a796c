/*
 * Sums up the history's units into groups with counts, durations and frequent failure texts.
 * `statsSql` builds one SELECT whose rows are of three kinds, told apart by their first cell;
 * `historyStats` runs it through the store, sorts the rows and joins failures to their groups. The
 * database does the counting and ranking, so the rows fetched grow with the groups and cradles,
 * not with the records. `labelCradles` works on a finished summary, and names from
 * `statsGroupName` show labels only after it has run. The statement that fills the units from
 * older records must agree with the trigger in the stores' schemas on what a unit is.
 */
#include "history/stats.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

namespace scanlink {

// Each record's pass: a run's records on one port counted from each "link"
// step on, in the order they came; a single command's by its time.
const char* const kUnitsOfRecords =
    "INSERT INTO units (run_id, port, command_key, time_utc, station, operator, port_by_path, port_by_id, usb_serial,"
    " model, device_file, pc_file, pc_sha256, ok, lost, first_try, retries, seconds, failure)"
    " SELECT run_id, port, command_key, time_utc, station, operator, port_by_path, port_by_id, usb_serial, model,"
    " device_file, pc_file, pc_sha256, ok, lost, first_try, retries, seconds,"
    " (SELECT error FROM records f WHERE f.id = u.first_failed)"
    " FROM (SELECT run_id, port, command_key, min(id) AS first_id, min(time_utc) AS time_utc, min(station) AS station,"
    "  min(operator) AS operator, min(port_by_path) AS port_by_path, min(port_by_id) AS port_by_id,"
    "  min(usb_serial) AS usb_serial, max(model) AS model,"
    "  coalesce(max(CASE WHEN file_index = 0 AND device_file <> '' THEN device_file END), max(device_file)) AS device_file,"
    "  coalesce(max(CASE WHEN file_index = 0 AND pc_file <> '' THEN pc_file END), max(pc_file)) AS pc_file,"
    "  coalesce(max(CASE WHEN file_index = 0 AND pc_sha256 <> '' THEN pc_sha256 END), max(pc_sha256)) AS pc_sha256,"
    "  min(CASE WHEN ok THEN 1 ELSE 0 END) = 1 AS ok, max(CASE WHEN device_file_lost THEN 1 ELSE 0 END) = 1 AS lost,"
    "  max(tries) = 1 AS first_try, sum(tries - 1) AS retries, sum(seconds) AS seconds,"
    "  min(CASE WHEN ok THEN NULL ELSE id END) AS first_failed"
    "  FROM (SELECT records.*,"
    "   CASE WHEN run_id = '' THEN station || '|' || command || '|' || time_utc ELSE '' END AS command_key,"
    "   sum(CASE WHEN run_id <> '' AND step = 'link' THEN 1 ELSE 0 END)"
    "    OVER (PARTITION BY run_id, port ORDER BY id ROWS UNBOUNDED PRECEDING) AS pass"
    "   FROM records) AS r"
    "  GROUP BY run_id, port, command_key, pass) AS u"
    " ORDER BY first_id";

namespace {

// Serves both directions of the conversion, and its order is that of the words in messages. A new
// grouping needs an entry here and a case in `groupKeys`.
const std::pair<StatsBy, const char*> kByNames[] = {
    {StatsBy::Cradle, "cradle"},     {StatsBy::Port, "port"},       {StatsBy::Model, "model"},
    {StatsBy::Image, "image"},       {StatsBy::Operator, "operator"}, {StatsBy::Station, "station"},
    {StatsBy::Day, "day"},           {StatsBy::Hour, "hour"},       {StatsBy::Error, "error"},
};

// The group's two keys, as columns of a unit (`u` below).
std::pair<std::string, std::string> groupKeys(StatsBy by) {
    // These are SQL expressions over the inner SELECT of `statsSql`, so they use its aliases, such
    // as `image`, `start` and `failure`. Cradles alone need the station as well, since two
    // stations may have a cradle of the same name; the others put a constant in its place. Day and
    // hour cut the time's text: the hour keeps 13 characters, so a text with T07:45 after its date
    // falls under T07:00Z.
    switch (by) {
        case StatsBy::Cradle: return {"station", "cradle"};
        case StatsBy::Port: return {"''", "port"};
        case StatsBy::Model: return {"''", "model"};
        case StatsBy::Image: return {"''", "image"};
        case StatsBy::Operator: return {"''", "operator"};
        case StatsBy::Station: return {"''", "station"};
        case StatsBy::Day: return {"''", "substr(start, 1, 10)"};
        case StatsBy::Hour: return {"''", "substr(start, 1, 13) || ':00Z'"};
        case StatsBy::Error: return {"''", "failure"};
    }
    return {"''", "''"};
}

// An empty cell is a NULL or a filler column and counts as 0.
int64_t integer(const std::string& cell) { return cell.empty() ? 0 : std::stoll(cell); }
double real(const std::string& cell) { return cell.empty() ? 0 : std::stod(cell); }

}  // namespace

std::optional<StatsBy> parseStatsBy(const std::string& word) {
    // The match is exact, including upper and lower case.
    for (const auto& [by, name] : kByNames)
        if (word == name) return by;
    return std::nullopt;
}

const char* statsByName(StatsBy by) {
    for (const auto& [b, name] : kByNames)
        if (b == by) return name;
    // Reached for a value that is not in the table.
    return "";
}

std::string statsByWords() {
    std::string words;
    for (const auto& [by, name] : kByNames) {
        if (!words.empty()) words += ", ";
        words += name;
    }
    return words;
}

// The filter's text goes in once, inside `u`, although all the branches read `u`, so its values
// are appended to `params` once. The casts to text let the UNION join counts, durations and names
// in one column under either dialect.
std::string statsSql(StatsBy by, const HistoryFilter& filter, SqlDialect dialect, std::vector<std::string>& params) {
    const std::string text = dialect == SqlDialect::Sqlite ? "TEXT" : "text";
    auto t = [&](const std::string& e) { return "CAST(" + e + " AS " + text + ")"; };
    const auto [g1, g2] = groupKeys(by);
    // u: the units that pass the filter, each with its group (g1, g2); read
    // where it is named, never kept whole (NOT MATERIALIZED). The result's
    // rows are of three kinds, each of 10 texts: 'g' a group with its median
    // and 95th percentile duration (nearest rank: the least duration whose
    // cume_dist, the share of the group's units that took at most as long,
    // reaches 0.5 or 0.95; an even group's median is the mean of the two
    // middle ones); 'f' one of a group's most frequent failure texts; 'c' a
    // cradle's counts, for its health (--by cradle: the groups are the
    // cradles).
    const std::string where = historyWhere(filter, dialect, params);
    // For durations 2, 4, 6 and 8 the shares are 0.25, 0.5, 0.75 and 1: the least at or above 0.5
    // is 4, the least above it is 6, and the median is 5. With 2, 4 and 9 both picks are 4. The
    // 95th percentile is 8 and 9. A failed unit without a text gets '' and not NULL, so it is
    // counted among the failures. Equal failure counts rank by text, which keeps the choice of the
    // top ones stable.
    std::string sql =
        "WITH u AS NOT MATERIALIZED (SELECT " + g1 + " AS g1, " + g2 + " AS g2, station, cradle, passed, lost, "
        "first_pass, retries, seconds, failure FROM "
        "(SELECT station, operator, port, model, "
        SCAN_UNIT_CRADLE " AS cradle, pc_sha256 AS image, "
        "time_utc AS start, CASE WHEN ok THEN 1 ELSE 0 END AS passed, CASE WHEN lost THEN 1 ELSE 0 END AS lost, "
        "CASE WHEN ok AND first_try THEN 1 ELSE 0 END AS first_pass, retries, seconds, "
        "CASE WHEN ok THEN NULL ELSE coalesce(failure, '') END AS failure FROM units" + where + ") AS w"
        ") SELECT 'g', " + t("g1") + ", " + t("g2") + ", " + t("count(*)") + ", " + t("sum(passed)") + ", " +
        t("sum(lost)") + ", " + t("sum(first_pass)") + ", " + t("sum(retries)") + ", " +
        t("(min(CASE WHEN cd >= 0.5 THEN seconds END) + min(CASE WHEN cd > 0.5 THEN seconds END)) / 2") + ", " +
        t("min(CASE WHEN cd >= 0.95 THEN seconds END)") +
        " FROM (SELECT g1, g2, passed, lost, first_pass, retries, seconds, "
        "cume_dist() OVER (PARTITION BY g1, g2 ORDER BY seconds) AS cd FROM u" +
        (by == StatsBy::Error ? " WHERE passed = 0" : "") + ") AS ranked GROUP BY g1, g2 "
        "UNION ALL SELECT 'f', " + t("g1") + ", " + t("g2") + ", failure, " + t("c") +
        ", '', '', '', '', '' FROM (SELECT g1, g2, failure, count(*) AS c, row_number() OVER "
        "(PARTITION BY g1, g2 ORDER BY count(*) DESC, failure) AS k FROM u WHERE passed = 0 "
        "GROUP BY g1, g2, failure) AS top WHERE k <= " + std::to_string(kStatsFailureTexts);
    // Grouped by cradle, the 'g' rows already hold these counts, and `historyStats` takes them
    // from there.
    if (by != StatsBy::Cradle)
        sql += " UNION ALL SELECT 'c', station, cradle, " + t("count(*)") + ", " + t("sum(1 - passed)") +
               ", '', '', '', '', '' FROM u GROUP BY station, cradle";
    return sql;
}

StatsSummary historyStats(HistoryStore& store, StatsBy by, const HistoryFilter& filter) {
    std::vector<std::string> params;
    const std::string sql = statsSql(by, filter, store.dialect(), params);
    StatsSummary summary;
    summary.by = by;
    std::map<std::pair<std::string, std::string>, size_t> at;
    std::vector<std::vector<std::string>> failures;
    for (std::vector<std::string>& row : store.select(sql, params)) {
        // The cells are read by fixed index below, so each kind of row is filled up to 10 columns
        // and the width is checked first.
        if (row.size() != 10) throw HistoryError("the history's summary has " + std::to_string(row.size()) + " columns");
        if (row[0] == "g") {
            StatsGroup g;
            g.station = row[1];
            g.key = row[2];
            g.units = integer(row[3]);
            g.passed = integer(row[4]);
            // Derived rather than selected: 7 units with 5 passed leave 2 failed.
            g.failed = g.units - g.passed;
            g.leftWithoutFile = integer(row[5]);
            g.firstPass = integer(row[6]);
            g.retries = integer(row[7]);
            g.medianSeconds = real(row[8]);
            g.p95Seconds = real(row[9]);
            // Copied from the group before it is moved away on the next line.
            if (by == StatsBy::Cradle)
                summary.cradles.push_back({g.station, g.key, "", g.units, g.failed});
            summary.groups.push_back(std::move(g));
        } else if (row[0] == "f") {
            // Kept aside, because the rows come in no promised order and a group may arrive after
            // its failures or change place in the sort.
            failures.push_back(std::move(row));
        } else if (row[0] == "c") {
            CradleCount c;
            c.station = row[1];
            c.cradle = row[2];
            c.units = integer(row[3]);
            c.failed = integer(row[4]);
            summary.cradles.push_back(std::move(c));
        }
    }
    if (by == StatsBy::Error)
        std::stable_sort(summary.groups.begin(), summary.groups.end(), [](const StatsGroup& a, const StatsGroup& b) {
            // The two sides swap `units` but not `key`: more units come first, and equal counts go
            // by key. Groups A with 3, B with 5 and C with 3 end as B, A, C.
            return std::tie(b.units, a.key) < std::tie(a.units, b.key);
        });
    else
        std::stable_sort(summary.groups.begin(), summary.groups.end(), [](const StatsGroup& a, const StatsGroup& b) {
            return std::tie(a.station, a.key) < std::tie(b.station, b.key);
        });
    std::stable_sort(summary.cradles.begin(), summary.cradles.end(), [](const CradleCount& a, const CradleCount& b) {
        return std::tie(a.station, a.cradle) < std::tie(b.station, b.cradle);
    });
    // The positions are taken after the sort; sorting the groups later than this would attach
    // failures to the wrong ones.
    for (size_t i = 0; i < summary.groups.size(); ++i) at[{summary.groups[i].station, summary.groups[i].key}] = i;
    // Most frequent first; among as frequent, in the order of their texts.
    std::stable_sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
        // The counts are compared as numbers, since as text "10" would sort before "9". They are
        // negated so that the larger comes first while the texts still ascend.
        return std::make_tuple(-integer(a[4]), a[3]) < std::make_tuple(-integer(b[4]), b[3]);
    });
    // Going through the sorted list appends to each group in that same order, so its own list
    // needs no further sorting.
    for (const auto& f : failures)
        if (const auto it = at.find({f[1], f[2]}); it != at.end())
            summary.groups[it->second].failures.push_back({f[3], integer(f[4])});
    return summary;
}

void labelCradles(StatsSummary& summary, const Labels& labels) {
    // Leaves the labels as they are when there is nothing to name with.
    if (labels.entries.empty()) return;
    // Keyed by station and cradle, the pair that identifies a group when grouping by cradle. The
    // lookup itself is given no station, so one label entry names that identity on every station.
    std::map<std::pair<std::string, std::string>, std::string> named;
    for (CradleCount& c : summary.cradles) {
        // The cradle's identity is its by-path name, else its by-id name,
        // else its port: an entry for any of those (or for the name under
        // /dev/serial/by-path or by-id) names it.
        PortIdentity id;
        id.port = c.cradle;
        id.byPath = c.cradle;
        id.byId = c.cradle;
        c.label = labelFor(labels, id);
        named[{c.station, c.cradle}] = c.label;
    }
    // With any other grouping the key is a port, model, day or the like, so the cradle counts
    // alone get labels.
    if (summary.by != StatsBy::Cradle) return;
    for (StatsGroup& g : summary.groups)
        if (const auto it = named.find({g.station, g.key}); it != named.end()) g.label = it->second;
}

std::string statsGroupName(const StatsSummary&, const StatsGroup& group) {
    if (!group.label.empty()) return group.label;
    // The placeholder is for display; the group's key stays empty, as for failed units that have
    // no error text.
    return group.key.empty() ? "(none)" : group.key;
}

}  // namespace scanlink
