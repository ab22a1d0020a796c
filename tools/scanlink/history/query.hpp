// What is asked of the history: the filters of a query, and the records
// as JSON, CSV or a table for people.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/record.hpp"
#include "history/store.hpp"

namespace scanlink {

struct HistoryQuery {
    std::string location;  // --history (empty: the default file)
    std::string since, until, port, model, file, sha256;
    std::string station, operatorName;  // --station, --operator
    bool failed = false;
    int limit = 0;
    bool json = false;
    bool csv = false;
    bool printSchema = false;  // --print-schema: the central schema's SQL, nothing read
};

// The filter a query's texts stand for (`nowMs`: for times ago); throws
// std::invalid_argument naming the option that cannot be read.
HistoryFilter historyFilter(const HistoryQuery& query, int64_t nowMs);
// What is said for a filter that historyFilter cannot read (`what`: its
// exception's text, "--since yesterday").
std::string historyFilterError(const std::string& what);

// A record as a JSON object, its keys the database's column names.
nlohmann::json historyJson(const HistoryRecord& record);
// What `scanlink history --json` prints for the records:
// {"command": "history", "ok": true, "records": [...]}.
nlohmann::json historyReport(const std::vector<HistoryRecord>& records);
// The records as CSV (RFC 4180): a header line, then one line each, a field
// with a comma, a quote or a line break in quotes, its quotes doubled;
// lines end with CR LF. Safe for spreadsheets: a text that a spreadsheet
// would take for a formula is neutralised (csvCell).
std::string historyCsv(const std::vector<HistoryRecord>& records);
// One CSV cell of a text: one that starts with =, +, -, @, a tab or a
// carriage return (a formula to a spreadsheet: =HYPERLINK(...)) gets a
// single quote in front and is quoted; one with a comma, a quote or a line
// break is quoted, its quotes doubled; any other is as it is.
std::string csvCell(const std::string& text);
// The records as a table with a header, one line each; with `columns` (a
// terminal's width, 0: unknown) every line is cut to fit.
std::string historyTable(const std::vector<HistoryRecord>& records, size_t columns);

}  // namespace scanlink
