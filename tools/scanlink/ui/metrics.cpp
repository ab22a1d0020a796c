/*
 * Turns run lines and operation reports into counters and histograms, and writes them as text for
 * a scrape. Run lines go through takeRunLine to takeResult, operations through takeOperation, and
 * both reach countStep, so a step is counted alike from either source. A series is keyed by its
 * label values, in the order of its family's names. The public methods take the lock; takeResult
 * and countStep rely on it being held.
 */
#include "ui/metrics.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace scanlink::ui {

using nlohmann::json;

namespace {

// A number as the text format takes it: integers as they are, others in
// their shortest exact form.
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run short.
    // No locale is involved: 0.5 is written "0.5" everywhere.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Written piece by piece: g++ 12 misreads "literal" + std::string as an
// overlapping copy (-Wrestrict) in the optimised Windows builds.

// {a="x",b="y"} of `names` and `values` (and `le`, the bucket's bound, when
// given); nothing for no labels at all.
std::string labels(const std::vector<const char*>& names, const std::vector<std::string>& values,
                   const std::string& le = {}) {
    std::string out;
    // An empty `out` opens the brace and later labels get a comma: port COM3, then le 0.5, give
    // {port="COM3",le="0.5"}.
    const auto add = [&out](const char* name, const std::string& value) {
        out.append(out.empty() ? "{" : ",").append(name).append("=\"").append(value).append("\"");
    };
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) add(names[i], metricLabelValue(values[i]));
    if (!le.empty()) add("le", le);
    if (!out.empty()) out.append("}");
    return out;
}

// A line of a sample: NAME{LABELS} VALUE.
void sample(std::string& out, std::string_view name, std::string_view suffix, const std::string& labelText,
            const std::string& value) {
    out.append(name).append(suffix).append(labelText).append(" ").append(value).append("\n");
}

// The format wants a family's HELP and TYPE lines ahead of its samples, so render() calls this
// before writing them.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// labels() pairs names and values by position, so these orders must match the keys built in
// takeResult and countStep. A swapped pair would put values under wrong names without any error.
const std::vector<const char*> kUnitLabels = {"port", "label", "model", "result"};
const std::vector<const char*> kStepLabels = {"port", "label", "model", "step", "result"};

// A scanner's result in one word: ok, lost (left without its files), cut
// (stopped in the middle), failed.
std::string unitResult(const Result& r) {
    // The order decides where several hold: a result that is both lost and cut counts as lost.
    if (r.ok) return "ok";
    if (r.lost()) return "lost";
    if (r.cutAt) return "cut";
    return "failed";
}

// The cradle as a result names it: its label, else its stable name.
std::string resultLabel(const Result& r) {
    // An empty label counts as none. The stable name's type is checked first, because get() on
    // another type would throw and takeRunLine would drop the result.
    if (r.label && !r.label->empty()) return *r.label;
    if (r.portIdentity && r.portIdentity->is_object()) {
        const auto stable = r.portIdentity->find("stable_name");
        if (stable != r.portIdentity->end() && stable->is_string()) return stable->get<std::string>();
    }
    return {};
}

}  // namespace

std::string metricLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    // Bytes of a multi-byte UTF-8 character never equal these three ASCII ones, so going byte by
    // byte leaves such characters whole.
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

void Metrics::Histogram::observe(double seconds) {
    // The bounds ascend, so the first that fits is the narrowest: 7 s goes into the bucket of 10
    // alone. 400 s fits none and shows only in count and sum.
    for (size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) {
            ++buckets[i];
            break;
        }
    ++count;
    sum += seconds;
}

Metrics::Metrics(std::string version, LabelOf labelOf) : version_(std::move(version)), labelOf_(std::move(labelOf)) {}

// `unit` needs at least its first three values; a fourth, the scanner's own result, is left out in
// favour of the step's. A step without a duration is counted but not timed, so a histogram's count
// can be lower than the counter.
void Metrics::countStep(const Values& unit, const std::string& step, const std::string& result,
                        std::optional<double> seconds) {
    // The unit's port, label and model, then the step and its result.
    const Values key = {unit[0], unit[1], unit[2], step, result};
    ++steps_[key];
    if (seconds && *seconds >= 0) stepTimes_[key].observe(*seconds);
}

void Metrics::takeResult(const Result& r) {
    // Comes before the dry run is sorted out: its port stops working too, though nothing is
    // counted.
    working_.erase(r.port);
    if (r.dryRun) return;
    const std::string label = resultLabel(r);
    const std::string model = r.model.value_or("");
    const Values unit = {r.port, label, model, unitResult(r)};
    ++units_[unit];
    if (r.seconds && *r.seconds >= 0) unitTimes_[unit].observe(*r.seconds);
    if (r.steps)
        for (const StepResult& s : *r.steps) countStep(unit, s.step, s.result, s.seconds);
}

void Metrics::takeRunLine(const std::string& line) {
    // Parsed before the lock, so a scrape need not wait for it. A line that is no JSON gives a
    // discarded value, which is no object.
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    std::lock_guard lock(mutex_);
    try {
        switch (runLineKind(j)) {
            case RunLineKind::RunSummary:
                // Clears the ports whose result never came as well.
                working_.clear();
                return;
            case RunLineKind::PortResult:
                takeResult(j.get<Result>());
                return;
            case RunLineKind::PassedEvent:
                break;
        }
        // A port's Done comes again as its result line: counted there.
        const DriverEvent passed = j.get<DriverEvent>();
        const std::optional<Event> e = parseEvent(passed.event);
        if (!e || passed.port.empty()) return;
        // A set, so a port's second step changes nothing. Events other than these three leave the
        // port as it was.
        if (std::holds_alternative<event::Step>(*e)) working_.insert(passed.port);
        else if (std::holds_alternative<event::Waiting>(*e) || std::holds_alternative<event::Done>(*e))
            working_.erase(passed.port);
    } catch (const json::exception&) {
        // A line of no known form counts nothing.
    }
}

void Metrics::takeOperation(const std::string& kind, const std::string& port, const json& report) {
    // A null report counts as a failed step with an empty model and no duration.
    const bool ok = report.is_object() && report.value("ok", false);
    std::string model;
    std::string step = kind;
    std::optional<double> seconds;
    if (report.is_object()) {
        if (const auto m = report.find("model"); m != report.end() && m->is_string()) model = m->get<std::string>();
        // Named as a run names its steps: "write Q580.EXE".
        if (const auto f = report.find("device_file"); f != report.end() && f->is_string() && !f->get<std::string>().empty())
            step.append(" ").append(f->get<std::string>());
        if (const auto s = report.find("seconds"); s != report.end() && s->is_number()) seconds = s->get<double>();
    }
    // Called before the lock is taken, so the callback never runs with mutex_ held.
    const std::string label = labelOf_ ? labelOf_(port) : std::string();
    std::lock_guard lock(mutex_);
    countStep({port, label, model}, step, ok ? "ok" : "failed", seconds);
}

std::string Metrics::render() const {
    // Held for the whole text, so the counters and histograms of one scrape show the same moment.
    std::lock_guard lock(mutex_);
    std::string out;
    family(out, "scanlink_build_info", "gauge", "The version of scanlink serving these metrics (always 1).");
    sample(out, "scanlink_build_info", "", labels({"version"}, {version_}), "1");
    family(out, "scanlink_ports_working", "gauge", "The ports of the station's run in a step now.");
    sample(out, "scanlink_ports_working", "", "", std::to_string(working_.size()));

    family(out, "scanlink_units_total", "counter",
           "Scanners whose job in a station run ended, by port, cradle, model and result (ok, failed, cut, lost).");
    for (const auto& [values, count] : units_)
        sample(out, "scanlink_units_total", "", labels(kUnitLabels, values), std::to_string(count));
    family(out, "scanlink_steps_total", "counter",
           "Steps of the station's runs and operations of the Scanner page that ended, by port, cradle, model, "
           "step and result.");
    for (const auto& [values, count] : steps_)
        sample(out, "scanlink_steps_total", "", labels(kStepLabels, values), std::to_string(count));

    const auto histograms = [&out](const char* name, const std::vector<const char*>& names,
                                   const std::map<Values, Histogram>& series) {
        for (const auto& [values, h] : series) {
            // The format wants each bucket to include the smaller ones. Durations of 0.4, 0.7 and
            // 7 s are stored as 1, 1, 0, 0, 1 and shown as 1, 2, 2, 2, 3, then 3 up to +Inf.
            uint64_t below = 0;
            for (size_t i = 0; i < kBuckets.size(); ++i) {
                below += h.buckets[i];
                sample(out, name, "_bucket", labels(names, values, number(kBuckets[i])), std::to_string(below));
            }
            // Taken from count, not from `below`, which lacks the durations above the last bound.
            sample(out, name, "_bucket", labels(names, values, "+Inf"), std::to_string(h.count));
            sample(out, name, "_sum", labels(names, values), number(h.sum));
            sample(out, name, "_count", labels(names, values), std::to_string(h.count));
        }
    };
    family(out, "scanlink_unit_duration_seconds", "histogram",
           "How long a scanner's job in a station run took, with the labels of scanlink_units_total.");
    histograms("scanlink_unit_duration_seconds", kUnitLabels, unitTimes_);
    family(out, "scanlink_step_duration_seconds", "histogram",
           "How long a step or a Scanner page operation took, with the labels of scanlink_steps_total.");
    histograms("scanlink_step_duration_seconds", kStepLabels, stepTimes_);
    return out;
}

}  // namespace scanlink::ui
