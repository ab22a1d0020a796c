// The History page's interface: its filters read as `scanlink history`
// reads its options, and the records as JSON or CSV.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/store.hpp"
#include "history/writer.hpp"

namespace httplib {
class Server;
}

namespace scanlink::ui {

// Where the pages are told the history is kept: {"on": false}, or
// {"on": true, "where": FILE OR ADDRESS}.
nlohmann::json historyStateJson(const HistorySettings& history);

// A request's filters (`param`: a query parameter's value, empty when it
// has none) as the history's filter, or the status and error to answer.
struct HistoryRequest {
    int status = 200;
    nlohmann::json error;  // {"error": WHY} unless 200
    HistoryFilter filter;
};
HistoryRequest historyRequest(const HistorySettings& history, const std::function<std::string(const char*)>& param,
                              int64_t nowMs);

// GET /api/history and /api/history.csv.
void addHistoryRoutes(httplib::Server& server, const HistorySettings& history);

}  // namespace scanlink::ui
