/*
 * Answers the History page's two routes from one shared path. readRecords() has historyRequest()
 * turn the query parameters into a filter, reads the store with it, and either fills the records
 * or sends the error itself. The handlers then differ only in how they write the records, as JSON
 * or as a CSV download. historyStateJson() stands apart and tells the pages whether a history is
 * kept and where.
 */
#include "ui/history_api.hpp"

#include <httplib.h>

#include <charconv>
#include <stdexcept>

#include "history/query.hpp"
#include "history/record.hpp"
#include "ui/replies.hpp"

namespace scanlink::ui {

using nlohmann::json;

json historyStateJson(const HistorySettings& history) {
    if (history.off) return {{"on", false}};
    std::string where = history.location;
    // An empty location stands for the default file, so the page is shown a real path.
    if (where.empty()) where = defaultHistoryFile().string();
    return {{"on", true}, {"where", where}};
}

namespace {

// --limit as the command line reads it: a whole number (historyFilter
// refuses one below zero).
int limitValue(const std::string& text) {
    // from_chars skips no spaces and takes no plus sign. `12x` stops at the x, short of the end,
    // and 99999999999 does not fit an int; both are refused.
    int limit = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, limit);
    if (text.empty() || error != std::errc() || at != end) throw std::invalid_argument("--limit " + text);
    return limit;
}

}  // namespace

HistoryRequest historyRequest(const HistorySettings& history, const std::function<std::string(const char*)>& param,
                              int64_t nowMs) {
    HistoryRequest answer;
    if (history.off) {
        answer.status = 409;
        answer.error = errorBody("no history is kept: scanlink ui was started with --no-history");
        return answer;
    }
    // The filters as `scanlink history` takes them, each read by its parser.
    HistoryQuery q;
    q.location = history.location;
    q.since = param("since");
    q.until = param("until");
    q.port = param("port");
    q.model = param("model");
    q.file = param("file");
    q.sha256 = param("sha256");
    q.station = param("station");
    q.operatorName = param("operator");
    const std::string failed = param("failed");
    // An absent parameter arrives as empty text and means the same as 0.
    if (failed != "" && failed != "0" && failed != "1") {
        answer.status = 400;
        answer.error = errorBody("cannot read failed=" + failed + ": give 1 (failed operations only) or 0");
        return answer;
    }
    q.failed = failed == "1";
    try {
        // Without a limit the query keeps its own default. limitValue() sits inside the try so
        // that its exception and those of historyFilter() become the same kind of 400 answer.
        if (const std::string limit = param("limit"); !limit.empty()) q.limit = limitValue(limit);
        answer.filter = historyFilter(q, nowMs);
    } catch (const std::invalid_argument& e) {
        answer.status = 400;
        answer.error = errorBody(historyFilterError(e.what()));
    }
    return answer;
}

namespace {

// The records a request asks for; false when `res` holds the answer
// already (a filter refused, a store that cannot be read).
bool readRecords(const HistorySettings& history, const httplib::Request& req, httplib::Response& res,
                 std::vector<HistoryRecord>& records) {
    // The lambda holds the request by reference, which is sound because historyRequest() calls it
    // before returning and does not keep it.
    const HistoryRequest asked =
        historyRequest(history, [&req](const char* name) { return req.get_param_value(name); }, nowMilliseconds());
    if (asked.status != 200) {
        sendJson(res, asked.error, asked.status);
        return false;
    }
    try {
        records = readHistory(history.location, asked.filter);
    } catch (const HistoryError& e) {
        // A filter that cannot be read is the caller's error (400); a store that cannot be read is
        // the server's (500).
        sendJson(res, errorBody(e.what()), 500);
        return false;
    }
    return true;
}

}  // namespace

void addHistoryRoutes(httplib::Server& server, const HistorySettings& history) {
    // The settings are captured by copy, since the handler runs long after addHistoryRoutes() has
    // returned.
    server.Get("/api/history", [history](const httplib::Request& req, httplib::Response& res) {
        std::vector<HistoryRecord> records;
        if (readRecords(history, req, res, records)) sendJson(res, historyReport(records));
    });
    // The path is a regular expression, so the dot is escaped to match only a dot.
    server.Get(R"(/api/history\.csv)", [history](const httplib::Request& req, httplib::Response& res) {
        std::vector<HistoryRecord> records;
        if (!readRecords(history, req, res, records)) return;
        res.set_header("Content-Disposition", "attachment; filename=\"history.csv\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content(historyCsv(records), "text/csv; charset=utf-8");
    });
}

}  // namespace scanlink::ui
