#include "ui/tiles.hpp"

namespace scanlink::ui {

using nlohmann::json;

bool leftWithoutFiles(const json& result) {
    if (!result.is_object()) return false;
    for (const json& step : result.value("steps", json::array()))
        if (step.is_object() && step.value("device_file_lost", false)) return true;
    return false;
}

namespace {

std::string verdict(const json& result) {
    return leftWithoutFiles(result)                          ? "lost"
           : result.is_object() && result.value("ok", false) ? "passed"
                                                              : "failed";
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
    const bool event = j.contains("event");
    if (!event) {
        // The run's own output: each port's result, then the summary.
        summaryLines_ += line + "\n";
        if (j.contains("summary")) return std::nullopt;
        results_.push_back(j);
    }
    TileUpdate update;
    update.port = j.value("port", "");
    const bool fresh = !tiles_.contains(update.port);
    json& t = tile(update.port);
    if (event && fresh) t.update({{"state", "waiting"}, {"try", 0}, {"pct", 0}});
    t["shown"] = j.value("name", update.port);
    if (event) {
        takeEvent(t, j["event"], nowMs, update.progress);
    } else {
        // A result the run made itself (a worker that ended without one).
        takeResult(t, j);
    }
    if (update.port.empty()) return std::nullopt;
    update.tile = t;
    update.tile.erase("step_started");
    return update;
}

void TileBook::takeEvent(json& t, const json& e, int64_t nowMs, bool& progress) {
    if (!e.is_object()) return;
    const std::string kind = e.value("e", "");
    if (kind == "model") t["model"] = e.value("model", "");
    if (kind == "step") {
        t["step"] = e.value("step", "");
        t["try"] = e.value("try", 1);
        t["pct"] = 0;
        t["state"] = "working";
        t["step_started"] = nowMs;
        t.erase("rate");
    }
    if (kind == "progress") {
        t["pct"] = e.value("pct", 0);
        const double seconds = static_cast<double>(nowMs - t.value("step_started", nowMs)) / 1000.0;
        if (seconds > 0.2) t["rate"] = static_cast<int64_t>(e.value("bytes", 0.0) / seconds);
        t["state"] = "working";
        progress = true;
    }
    if (kind == "waiting") t["state"] = "waiting";
    if (kind == "done") {
        const json r = e.value("result", json::object());
        t["state"] = verdict(r);
        if (r.contains("error")) t["error"] = r["error"];
        if (r.contains("model")) t["model"] = r["model"];
    }
}

void TileBook::takeResult(json& t, const json& result) {
    // A scanner that passed keeps its tile.
    if (t.value("state", "") == "passed") return;
    t["state"] = verdict(result);
    if (result.contains("error")) t["error"] = result["error"];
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
