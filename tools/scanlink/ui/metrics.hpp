// What scanlink ui tells a factory's monitoring (GET /metrics, in the
// Prometheus text format 0.0.4): the scanners the station's runs loaded and
// their steps, by port, cradle, model, step and result, with their
// durations; the ports working now; the version. Counted from the run's
// output lines as the Station reads them, and from the Scanner page's
// operations as they end; kept without I/O of its own (a lock: the lines
// and the scrapes come on different threads).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/events.hpp"

namespace scanlink::ui {

// The Content-Type of what render() gives.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics {
public:
    // The upper bounds of the durations' buckets, in seconds (+Inf beside
    // them): from a short step to a large transfer at a low speed.
    static constexpr std::array<double, 11> kBuckets = {0.5, 1, 2, 5, 10, 20, 30, 60, 120, 180, 300};

    // The label of a port's cradle (its label, else its stable name; empty
    // when neither is known), for the Scanner page's operations.
    using LabelOf = std::function<std::string(const std::string& port)>;
    Metrics(std::string version, LabelOf labelOf);

    // One line of a station run's output: a step that begins puts its
    // port among the working, a port's result counts a scanner and its
    // steps (and ends its work), the summary ends every port's work.
    void takeRunLine(const std::string& line);
    // The end of a Scanner page operation (`kind`: write, verify, read,
    // delete) on `port`, with the report of its command (null when it
    // gave none): one step.
    void takeOperation(const std::string& kind, const std::string& port, const nlohmann::json& report);

    // Everything, in the text exposition format.
    std::string render() const;

private:
    // The values of a series' labels, in the order of its family's names.
    using Values = std::vector<std::string>;
    struct Histogram {
        std::array<uint64_t, kBuckets.size()> buckets{};  // each counted alone; summed when shown
        uint64_t count = 0;
        double sum = 0;
        void observe(double seconds);
    };

    void takeResult(const Result& result);  // mutex_ held
    void countStep(const Values& unit, const std::string& step, const std::string& result,
                   std::optional<double> seconds);  // mutex_ held

    const std::string version_;
    const LabelOf labelOf_;
    mutable std::mutex mutex_;
    std::map<Values, uint64_t> units_;        // port, label, model, result
    std::map<Values, uint64_t> steps_;        // port, label, model, step, result
    std::map<Values, Histogram> unitTimes_;   // as units_
    std::map<Values, Histogram> stepTimes_;   // as steps_
    std::set<std::string> working_;           // the ports in a step now
};

// A label's value as the text format writes it between its quotes: a
// backslash, a double quote and a line end escaped.
std::string metricLabelValue(const std::string& value);

}  // namespace scanlink::ui
