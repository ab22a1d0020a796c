// The Station page's tiles, one per port of a run: what the run's output
// lines (its workers' events, each port's result, the summary; read through
// run/events.hpp's types) say of each scanner, kept without threads or I/O
// of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/events.hpp"

namespace scanlink::ui {

// A tile as a line changed it: the port's tile as the page shows it.
struct TileUpdate {
    std::string port;
    nlohmann::json tile;
    bool progress = false;  // a progress update only (the hub thins these)
};

class TileBook {
public:
    // The short name of a port's cradle, for a tile that has none yet.
    using ShortName = std::function<std::string(const std::string& port)>;
    explicit TileBook(ShortName shortName) : shortName_(std::move(shortName)) {}

    // One line of the run's output, at `nowMs` (for the rates); the tile
    // it changed, if any.
    std::optional<TileUpdate> take(const std::string& line, int64_t nowMs);

    // The ports' results as the run printed them, in order.
    const nlohmann::json& results() const { return results_; }
    // The run's own output (results and summary), line for line.
    const std::string& summaryLines() const { return summaryLines_; }
    // The ports with a tile.
    std::vector<std::string> ports() const;
    // The scanners left without their files.
    int lostCount() const;

private:
    nlohmann::json& tile(const std::string& port);
    std::optional<TileUpdate> takeEvent(const DriverEvent& passed, int64_t nowMs);
    std::optional<TileUpdate> takeResult(const Result& result);

    ShortName shortName_;
    std::map<std::string, nlohmann::json> tiles_;
    nlohmann::json results_ = nlohmann::json::array();
    std::string summaryLines_;
};

}  // namespace scanlink::ui
