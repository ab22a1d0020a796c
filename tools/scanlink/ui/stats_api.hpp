// The Yield page's and the Station page's figures: `scanlink stats` of the
// history (its groups, its cradles' health, its CSV), and the units'
// durations counted in bins, with the filters of the History page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/store.hpp"
#include "history/writer.hpp"
#include "ports/labels.hpp"

namespace httplib {
class Server;
}

namespace scanlink::ui {

// The units' durations in bins of equal width: `width` seconds (1, 2 or 5
// times a power of ten, so that the longest unit falls in at most about a
// dozen bins), every bin from 0 to the longest, empty ones too.
struct DurationBin {
    double from = 0, to = 0;
    int64_t units = 0, failed = 0;
};
struct DurationBins {
    double width = 0;
    int64_t units = 0;
    std::vector<DurationBin> bins;
};

// The bin width for durations up to `longest` seconds (0.1 at least).
double durationBinWidth(double longest);
// Counted by the store (two SELECTs on the units that pass `filter`).
// Throws HistoryError.
DurationBins durationBins(HistoryStore& store, const HistoryFilter& filter);
nlohmann::json durationBinsJson(const DurationBins& bins);

// GET /api/stats (what `scanlink stats --json` prints), /api/stats.csv
// (what `scanlink stats --csv` prints) and /api/stats/durations, the
// cradles named by `labels` as `scanlink stats --labels` names them.
void addStatsRoutes(httplib::Server& server, const HistorySettings& history, const Labels& labels);

}  // namespace scanlink::ui
