/*
 * Sums up the history by one grouping and prints it with the health of the cradles. The grouping,
 * the filter and the labels are all settled before the history is opened, so a mistake in the call
 * gives 2 without any read of it, while 1 is left for a history that fails. Labels are applied to
 * the finished summary, and the health is worked out from it after that.
 */
#include "commands/stats_command.hpp"

#include <iostream>
#include <stdexcept>

#include "history/stats.hpp"
#include "history/stats_report.hpp"
#include "history/writer.hpp"
#include "ports/labels.hpp"
#include "sys/host.hpp"

namespace scanlink {

using nlohmann::json;

int cmdStats(const StatsQuery& s) {
    const HistoryQuery& q = s.filters;
    auto fail = [&](int code, const std::string& text) {
        std::cerr << "scanlink: " << text << "\n";
        if (q.json) std::cout << json{{"command", "stats"}, {"ok", false}, {"error", text}}.dump() << std::endl;
        return code;
    };
    if (q.json && q.csv) return fail(2, "--json and --csv: give one of them");
    const auto by = parseStatsBy(s.by);
    if (!by) return fail(2, "--by " + s.by + ": give one of " + statsByWords());
    HistoryFilter filter;
    try {
        filter = historyFilter(q, nowMilliseconds());
    } catch (const std::invalid_argument& e) {
        return fail(2, historyFilterError(e.what()));
    }
    Labels labels;
    // Without a labels file the set stays empty and the same path is taken below.
    if (!s.labels.empty()) {
        try {
            labels = loadLabels(pcPath(s.labels));
        } catch (const LabelsError& e) {
            return fail(2, e.what());
        }
    }
    StatsSummary summary;
    summary.by = *by;
    try {
        // When there is no store to open, the summary stays empty with just its grouping set; it
        // is printed as usual and the exit code is 0.
        if (const auto store = openHistoryForReading(q.location)) summary = historyStats(*store, *by, filter);
    } catch (const HistoryError& e) {
        return fail(1, e.what());
    }
    labelCradles(summary, labels);
    const CradleHealth health = summaryHealth(summary);
    if (q.json) {
        std::cout << statsJson(summary, health).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    } else if (q.csv) {
        // The CSV holds the summary alone; the health goes into the JSON and the table.
        std::cout << statsCsv(summary) << std::flush;
    } else {
        std::cout << statsTable(summary, health, stdoutIsTerminal() ? terminalColumns(1) : 0) << std::flush;
    }
    return 0;
}

}  // namespace scanlink
