#include "ui/stats_api.hpp"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "history/record.hpp"
#include "history/stats.hpp"
#include "history/stats_report.hpp"
#include "ui/history_api.hpp"
#include "ui/replies.hpp"

namespace scanlink::ui {

using nlohmann::json;

double durationBinWidth(double longest) {
    if (!(longest > 0)) return 1;
    const double rough = longest / 12;
    double width = std::pow(10.0, std::floor(std::log10(rough)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (width * step >= rough) {
            width *= step;
            break;
        }
    return std::max(width, 0.1);
}

DurationBins durationBins(HistoryStore& store, const HistoryFilter& filter) {
    const SqlDialect dialect = store.dialect();
    const std::string text = dialect == SqlDialect::Sqlite ? "TEXT" : "text";
    DurationBins out;
    std::vector<std::string> params;
    std::string where = historyWhere(filter, dialect, params);
    const auto top = store.select("SELECT CAST(count(*) AS " + text + "), CAST(max(seconds) AS " + text +
                                      ") FROM units" + where, params);
    if (top.empty() || top[0].size() != 2 || top[0][0].empty() || top[0][0] == "0") return out;
    const double longest = top[0][1].empty() ? 0 : std::stod(top[0][1]);
    out.width = durationBinWidth(longest);
    char width[32];
    std::snprintf(width, sizeof width, "%.17g", out.width);
    // A duration's bin: the whole number of widths below it (seconds are
    // never negative, so a cast that cuts is a floor in SQLite).
    const std::string bin = dialect == SqlDialect::Sqlite ? "CAST(seconds / " + std::string(width) + " AS INTEGER)"
                                                          : "CAST(floor(seconds / " + std::string(width) + ") AS bigint)";
    params.clear();
    where = historyWhere(filter, dialect, params);
    const auto rows = store.select("SELECT CAST(b AS " + text + "), CAST(count(*) AS " + text +
                                       "), CAST(sum(failed) AS " + text + ") FROM (SELECT " + bin +
                                       " AS b, CASE WHEN ok THEN 0 ELSE 1 END AS failed FROM units" + where +
                                       ") AS d GROUP BY b ORDER BY b",
                                   params);
    const int64_t last = int64_t(std::floor(longest / out.width + 1e-9));
    out.bins.resize(size_t(last + 1));
    for (int64_t i = 0; i <= last; ++i) out.bins[size_t(i)] = {double(i) * out.width, double(i + 1) * out.width, 0, 0};
    for (const auto& r : rows) {
        if (r.size() != 3 || r[0].empty()) continue;
        const int64_t b = std::min(std::max<int64_t>(std::stoll(r[0]), 0), last);
        out.bins[size_t(b)].units += std::stoll(r[1]);
        out.bins[size_t(b)].failed += r[2].empty() ? 0 : std::stoll(r[2]);
        out.units += std::stoll(r[1]);
    }
    return out;
}

json durationBinsJson(const DurationBins& d) {
    json bins = json::array();
    for (const DurationBin& b : d.bins)
        bins.push_back({{"from_seconds", b.from}, {"to_seconds", b.to}, {"units", b.units}, {"failed", b.failed}});
    return {{"bin_seconds", d.width}, {"units", d.units}, {"bins", bins}};
}

namespace {

// The filters `scanlink stats` takes, read as the History page's are
// (the same parsers, the same error texts); any other parameter is not a
// filter of stats and is left alone.
bool statsFilter(const HistorySettings& history, const httplib::Request& req, httplib::Response& res,
                 HistoryFilter& filter) {
    const HistoryRequest asked = historyRequest(
        history,
        [&req](const char* name) -> std::string {
            for (const char* taken : {"since", "until", "port", "model", "station", "operator", "sha256"})
                if (std::string(name) == taken) return req.get_param_value(name);
            return "";
        },
        nowMilliseconds());
    if (asked.status != 200) {
        sendJson(res, asked.error, asked.status);
        return false;
    }
    filter = asked.filter;
    return true;
}

std::optional<StatsBy> statsBy(const httplib::Request& req, httplib::Response& res) {
    const std::string word = req.has_param("by") ? req.get_param_value("by") : "cradle";
    const auto by = parseStatsBy(word);
    if (!by) sendJson(res, errorBody("cannot group by " + word + ": give one of " + statsByWords()), 400);
    return by;
}

// The summary as `scanlink stats` computes it; false when `res` holds the
// answer already.
bool readSummary(const HistorySettings& history, const Labels& labels, const httplib::Request& req,
                 httplib::Response& res, StatsSummary& summary) {
    const auto by = statsBy(req, res);
    if (!by) return false;
    HistoryFilter filter;
    if (!statsFilter(history, req, res, filter)) return false;
    summary.by = *by;
    try {
        if (const auto store = openHistoryForReading(history.location)) summary = historyStats(*store, *by, filter);
    } catch (const HistoryError& e) {
        sendJson(res, errorBody(e.what()), 500);
        return false;
    }
    labelCradles(summary, labels);
    return true;
}

}  // namespace

void addStatsRoutes(httplib::Server& server, const HistorySettings& history, const Labels& labels) {
    server.Get("/api/stats", [history, labels](const httplib::Request& req, httplib::Response& res) {
        StatsSummary summary;
        if (readSummary(history, labels, req, res, summary)) sendJson(res, statsJson(summary, summaryHealth(summary)));
    });
    server.Get(R"(/api/stats\.csv)", [history, labels](const httplib::Request& req, httplib::Response& res) {
        StatsSummary summary;
        if (!readSummary(history, labels, req, res, summary)) return;
        res.set_header("Content-Disposition", "attachment; filename=\"stats.csv\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content(statsCsv(summary), "text/csv; charset=utf-8");
    });
    server.Get("/api/stats/durations", [history](const httplib::Request& req, httplib::Response& res) {
        HistoryFilter filter;
        if (!statsFilter(history, req, res, filter)) return;
        DurationBins bins;
        try {
            if (const auto store = openHistoryForReading(history.location)) bins = durationBins(*store, filter);
        } catch (const HistoryError& e) {
            sendJson(res, errorBody(e.what()), 500);
            return;
        }
        sendJson(res, durationBinsJson(bins));
    });
}

}  // namespace scanlink::ui
