#include "ui/tiles.hpp"

#include <variant>

namespace scanlink::ui {

using nlohmann::json;

namespace {

// A scanner's state as its result says: left without its files (the
// result's own verdict), passed or failed.
std::string verdict(const Result& result) {
    return result.lost() ? "lost" : result.ok ? "passed" : "failed";
}

// What a collect job's steps say of each device file (a read's copy and
// its size, a note: skipped, deleted, not held), in their order: the
// tile's "collected"; nothing when no step says any.
std::optional<json> collectedSteps(const Result& result) {
    json files = json::array();
    for (const StepResult& s : result.steps.value_or(std::vector<StepResult>{})) {
        if (!s.collected) continue;
        const StepResult::Collected& c = *s.collected;
        json f = {{"step", s.step}, {"result", s.result}, {"device_file", c.deviceFile}};
        if (!c.pcFile.empty()) f["pc_file"] = c.pcFile;
        if (c.size) f["size"] = *c.size;
        if (!c.note.empty()) f["note"] = c.note;
        files.push_back(std::move(f));
    }
    if (files.empty()) return std::nullopt;
    return files;
}

// What each event does to its port's tile.
struct OnTile {
    json& t;
    int64_t nowMs;
    bool& progress;

    void operator()(const event::Model& e) const { t["model"] = e.model; }
    void operator()(const event::Step& e) const {
        t["step"] = e.step;
        t["try"] = e.tryNumber;
        t["pct"] = 0;
        t["state"] = "working";
        t["step_started"] = nowMs;
        t.erase("rate");
    }
    void operator()(const event::Progress& e) const {
        t["pct"] = e.pct;
        const double seconds = static_cast<double>(nowMs - t.value("step_started", nowMs)) / 1000.0;
        if (seconds > 0.2) t["rate"] = static_cast<int64_t>(static_cast<double>(e.bytes) / seconds);
        t["state"] = "working";
        progress = true;
    }
    void operator()(const event::Waiting&) const { t["state"] = "waiting"; }
    void operator()(const event::Done& e) const {
        t["state"] = verdict(e.result);
        if (e.result.error) t["error"] = *e.result.error;
        if (e.result.model) t["model"] = *e.result.model;
        if (const auto files = collectedSteps(e.result)) t["collected"] = *files;
    }
    void operator()(const event::StepEnd&) const {}
    void operator()(const event::Scratch&) const {}
};

TileUpdate shown(const std::string& port, const json& tile, bool progress) {
    TileUpdate update{port, tile, progress};
    update.tile.erase("step_started");  // the book's own
    return update;
}

}  // namespace

json& TileBook::tile(const std::string& port) {
    json& t = tiles_[port];
    if (t.is_null()) t = {{"port", port}};
    if (!t.contains("short")) t["short"] = shortName_(port);
    return t;
}

std::optional<TileUpdate> TileBook::take(const std::string& line, int64_t nowMs) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const RunLineKind kind = runLineKind(j);
    // The run's own output: each port's result, then the summary.
    if (kind != RunLineKind::PassedEvent) summaryLines_ += line + "\n";
    if (kind == RunLineKind::RunSummary) return std::nullopt;
    if (kind == RunLineKind::PortResult) results_.push_back(j);
    try {
        if (kind == RunLineKind::PassedEvent) return takeEvent(j.get<DriverEvent>(), nowMs);
        return takeResult(j.get<Result>());
    } catch (const json::exception&) {
        return std::nullopt;  // a line of no known form changes no tile
    }
}

std::optional<TileUpdate> TileBook::takeEvent(const DriverEvent& passed, int64_t nowMs) {
    const bool fresh = !tiles_.contains(passed.port);
    json& t = tile(passed.port);
    if (fresh) t.update({{"state", "waiting"}, {"try", 0}, {"pct", 0}});
    t["shown"] = passed.name;
    bool progress = false;
    if (const std::optional<Event> e = parseEvent(passed.event)) std::visit(OnTile{t, nowMs, progress}, *e);
    if (passed.port.empty()) return std::nullopt;
    return shown(passed.port, t, progress);
}

// A result the run made itself (a worker that ended without one), or the
// one it prints for each port at the end.
std::optional<TileUpdate> TileBook::takeResult(const Result& result) {
    json& t = tile(result.port);
    t["shown"] = result.name.value_or(result.port);
    // A scanner that passed keeps its tile.
    if (t.value("state", "") != "passed") {
        t["state"] = verdict(result);
        if (result.error) t["error"] = *result.error;
    }
    if (!t.contains("collected"))
        if (const auto files = collectedSteps(result)) t["collected"] = *files;
    if (result.port.empty()) return std::nullopt;
    return shown(result.port, t, false);
}

std::vector<std::string> TileBook::ports() const {
    std::vector<std::string> ports;
    for (const auto& [port, tile] : tiles_) ports.push_back(port);
    return ports;
}

int TileBook::lostCount() const {
    int lost = 0;
    for (const auto& [port, tile] : tiles_)
        if (tile.value("state", "") == "lost") ++lost;
    return lost;
}

}  // namespace scanlink::ui
