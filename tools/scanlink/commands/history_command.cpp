/*
 * Turns a history query into one filtered read and prints the result in a single format. The cheap
 * checks come first, so options that clash or a filter that cannot be read end the call before the
 * history is opened. The records are complete in memory before the first of them is printed, so a
 * failed read leaves no partial output.
 */
#include "commands/history_command.hpp"

#include <iostream>
#include <stdexcept>

#include "history/postgres.hpp"
#include "history/writer.hpp"
#include "sys/host.hpp"

namespace scanlink {

using nlohmann::json;

int cmdHistory(const HistoryQuery& q) {
    // The text goes to standard error in every format. With --json, standard output also gets an
    // object with ok set to false, so that a script finds JSON there on failure too.
    auto fail = [&](int code, const std::string& text) {
        std::cerr << "scanlink: " << text << "\n";
        if (q.json) std::cout << json{{"command", "history"}, {"ok", false}, {"error", text}}.dump() << std::endl;
        return code;
    };
    if (q.printSchema) {
        // Nothing is read: the SQL for the central history's administrator.
        std::cout << centralHistorySchemaSql() << std::flush;
        return 0;
    }
    if (q.json && q.csv) return fail(2, "--json and --csv: give one of them");
    HistoryFilter filter;
    try {
        filter = historyFilter(q, nowMilliseconds());
    } catch (const std::invalid_argument& e) {
        return fail(2, historyFilterError(e.what()));
    }
    std::vector<HistoryRecord> records;
    try {
        records = readHistory(q.location, filter);
    } catch (const HistoryError& e) {
        return fail(1, e.what());
    }
    if (q.json) {
        // The replace handler puts a substitute character where a record holds invalid UTF-8; the
        // default handler would throw and lose the whole report.
        std::cout << historyReport(records).dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    } else if (q.csv) {
        std::cout << historyCsv(records) << std::flush;
    } else {
        std::cout << historyTable(records, stdoutIsTerminal() ? terminalColumns(1) : 0) << std::flush;
    }
    return 0;
}

}  // namespace scanlink
