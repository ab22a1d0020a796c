// The Station page's tiles: a run's output lines in, each port's tile and
// the run's results out, for a run that passes, a scanner cut in the
// middle of a download, a device file lost, and a watch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/tiles.hpp"

using nlohmann::json;
using scanlink::ui::TileBook;
using scanlink::ui::TileUpdate;

namespace {

// Drives a TileBook with lines of JSON text and a time in milliseconds, and checks the tile each
// line gives back. Two kinds of line matter: an event wrapped with its port, which moves that
// port's tile, and a bare result, which can also finish a tile and is kept for results() and
// summaryLines(). The tests pass the time in themselves, so rates come out exact. The book holds
// state between lines, so the order of the calls within a test is part of what it checks.
TileBook book() {
    return TileBook([](const std::string& port) { return "short " + port; });
}

// The port stands beside the event, not inside it, and dump() without an indent keeps the whole on
// one line, as take() reads it.
std::string event(const std::string& port, const json& e) {
    return json{{"event", e}, {"port", port}, {"name", "Cradle " + port}}.dump();
}

// The last tile a line gave, taking `lines` in order a second apart.
TileUpdate feed(TileBook& tiles, const std::vector<std::string>& lines, int64_t startMs = 1000000) {
    // Stays empty if no line gives an update, so a test that reads a tile from it also needs the
    // line to have been accepted. Each call starts its clock at startMs again, whatever an earlier
    // call reached.
    TileUpdate last;
    int64_t now = startMs;
    for (const std::string& line : lines) {
        if (auto update = tiles.take(line, now)) last = *update;
        now += 1000;
    }
    return last;
}

// The extra braces round the step make "steps" a list holding one object. The step names no device
// file, which later tests rely on.
const json kPassed = {{"port", "A"}, {"name", "Cradle A"}, {"ok", true},
                      {"steps", {{{"step", "write 0"}, {"result", "ok"}, {"tries", 1}}}}};

TEST(UiTiles, ARunThatPassesGoesFromWaitingThroughItsStepsToPassed) {
    TileBook tiles = book();
    auto first = tiles.take(event("A", {{"e", "model"}, {"model", "Q580"}}), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, "A");
    // The whole tile is compared, so a key too many fails as well as a wrong value.
    EXPECT_EQ(first->tile, json({{"port", "A"}, {"short", "short A"}, {"shown", "Cradle A"}, {"state", "waiting"},
                                 {"try", 0}, {"pct", 0}, {"model", "Q580"}}));
    auto step = tiles.take(event("A", {{"e", "step"}, {"step", "write 0"}, {"try", 2}}), 10000);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->tile["state"], "working");
    EXPECT_EQ(step->tile["step"], "write 0");
    EXPECT_EQ(step->tile["try"], 2);
    EXPECT_FALSE(step->progress);
    // The step's start is the book's own: no tile shows it.
    EXPECT_FALSE(step->tile.contains("step_started"));

    // The rate counts from the step's event at 10000 ms, not from the model event at 0, which
    // would give about 667 instead of 4000.
    auto progress = tiles.take(event("A", {{"e", "progress"}, {"pct", 40}, {"bytes", 8000}}), 12000);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->progress);
    EXPECT_EQ(progress->tile["pct"], 40);
    EXPECT_EQ(progress->tile["rate"], 4000);  // 8000 bytes in 2 s
    EXPECT_FALSE(progress->tile.contains("step_started"));

    auto done = tiles.take(event("A", {{"e", "done"}, {"result", kPassed}}), 13000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->tile["state"], "passed");
    EXPECT_FALSE(done->progress);

    // The run's own lines: the port's result, then the summary.
    const std::string summary = json{{"summary", {{"ok", 1}}}}.dump();
    // The result line still gives an update although the tile has already passed; the summary
    // names no port and gives none.
    EXPECT_TRUE(tiles.take(kPassed.dump(), 14000));
    EXPECT_FALSE(tiles.take(summary, 15000));
    // The same result came twice, in the done event and as a line of its own, but only the line is
    // entered.
    EXPECT_EQ(tiles.results(), json::array({kPassed}));
    // Both lines are kept word for word and in order, each with a line end; the events before them
    // are left out.
    EXPECT_EQ(tiles.summaryLines(), kPassed.dump() + "\n" + summary + "\n");
    EXPECT_EQ(tiles.ports(), std::vector<std::string>{"A"});
    EXPECT_EQ(tiles.lostCount(), 0);
}

TEST(UiTiles, ACollectJobsTileNamesEachFileAsItsStepsSayIt) {
    const json steps = {
        {{"step", "link"}, {"result", "ok"}, {"tries", 1}},
        {{"step", "read Q580T.DAT"}, {"result", "ok"}, {"tries", 1}, {"device_file", "Q580T.DAT"},
         {"pc_file", "collected/A/Q580T.DAT"}, {"size", 768}, {"sha256", std::string(64, 'a')}},
        {{"step", "delete Q580T.DAT"}, {"result", "ok"}, {"tries", 1}, {"device_file", "Q580T.DAT"},
         {"pc_file", "collected/A/Q580T.DAT"}, {"size", 768}, {"note", "deleted after collection"}},
        {{"step", "read Q580U.DAT"}, {"result", "ok"}, {"tries", 1}, {"device_file", "Q580U.DAT"},
         {"note", "not held: nothing to collect"}}};
    // A step is listed only if it has a device_file, so "link" drops out. The tries and sha256 are
    // not carried over, and pc_file, size and note appear just where the step has them.
    const json expected = {
        {{"step", "read Q580T.DAT"}, {"result", "ok"}, {"device_file", "Q580T.DAT"}, {"pc_file", "collected/A/Q580T.DAT"},
         {"size", 768}},
        {{"step", "delete Q580T.DAT"}, {"result", "ok"}, {"device_file", "Q580T.DAT"},
         {"pc_file", "collected/A/Q580T.DAT"}, {"size", 768}, {"note", "deleted after collection"}},
        {{"step", "read Q580U.DAT"}, {"result", "ok"}, {"device_file", "Q580U.DAT"},
         {"note", "not held: nothing to collect"}}};
    const json result = {{"port", "A"}, {"ok", true}, {"steps", steps}};
    // From the worker's end, and from the run's result alone (a worker that
    // said nothing more).
    TileBook byEvent = book();
    EXPECT_EQ(feed(byEvent, {event("A", {{"e", "done"}, {"result", result}})}).tile["collected"], expected);
    TileBook byResult = book();
    EXPECT_EQ(feed(byResult, {result.dump()}).tile["collected"], expected);
    // A job that collects nothing has none.
    TileBook plain = book();
    EXPECT_FALSE(feed(plain, {event("A", {{"e", "done"}, {"result", kPassed}})}).tile.contains("collected"));
}

TEST(UiTiles, ANewStepStartsItsRateAfresh) {
    TileBook tiles = book();
    // Leaves the tile at 90 percent with 9000 bytes one second into the step, so there are old
    // figures for the next step to clear.
    feed(tiles, {event("A", {{"e", "step"}, {"step", "write 0"}}), event("A", {{"e", "progress"}, {"pct", 90}, {"bytes", 9000}})});
    // This call's clock starts at 1000000 again, so "verify" begins at that time and the progress
    // taken below comes 100 ms after it.
    const TileUpdate next = feed(tiles, {event("A", {{"e", "step"}, {"step", "verify"}})});
    EXPECT_FALSE(next.tile.contains("rate"));
    EXPECT_EQ(next.tile["pct"], 0);
    // The event gives no try, so the first is assumed.
    EXPECT_EQ(next.tile["try"], 1);
    // Too soon after the step's start for a rate.
    auto soon = tiles.take(event("A", {{"e", "progress"}, {"pct", 1}, {"bytes", 10}}), 1000000 + 100);
    ASSERT_TRUE(soon);
    EXPECT_FALSE(soon->tile.contains("rate"));
}

TEST(UiTiles, AScannerCutInADownloadIsLostAndCounted) {
    // The result the run makes itself for a worker that ended in a write.
    const json cut = {{"port", "B"}, {"name", "Cradle B"}, {"ok", false},
                      {"error", "cut during write 1: the scanner is left without 1"},
                      {"steps", {{{"step", "write 1"}, {"result", "cut"}, {"device_file_lost", true}}}}};
    TileBook tiles = book();
    feed(tiles, {event("B", {{"e", "step"}, {"step", "write 1"}})});
    // No done event comes before this line: the result alone must take the tile from working to
    // lost.
    const TileUpdate last = feed(tiles, {cut.dump()});
    EXPECT_EQ(last.port, "B");
    EXPECT_EQ(last.tile["state"], "lost");
    EXPECT_EQ(last.tile["error"], cut["error"]);
    EXPECT_EQ(tiles.lostCount(), 1);
    EXPECT_EQ(tiles.results(), json::array({cut}));
}

TEST(UiTiles, AResultWithoutEventsMakesItsTileWithItsShortName) {
    const json gone = {{"port", "C"}, {"name", "Cradle C"}, {"ok", false}, {"error", "the worker process ended without a result"},
                       {"steps", json::array()}};
    TileBook tiles = book();
    const TileUpdate t = feed(tiles, {gone.dump()});
    // A tile made from a result has no try or pct, unlike one that an event starts. With no steps
    // there is no lost file either, so the state is failed and not lost.
    EXPECT_EQ(t.tile, json({{"port", "C"}, {"short", "short C"}, {"shown", "Cradle C"}, {"state", "failed"},
                            {"error", gone["error"]}}));
    EXPECT_EQ(tiles.lostCount(), 0);
}

TEST(UiTiles, APassedTileKeepsItsStateWhenTheRunsResultSaysOtherwise) {
    TileBook tiles = book();
    feed(tiles, {event("A", {{"e", "done"}, {"result", kPassed}})});
    // The same port's result, now contradicting its done event. The tile keeps what the event
    // said, and the late error must not slip in beside a passed state.
    json late = kPassed;
    late["ok"] = false;
    late["error"] = "late";
    const TileUpdate t = feed(tiles, {late.dump()});
    EXPECT_EQ(t.tile["state"], "passed");
    EXPECT_FALSE(t.tile.contains("error"));
}

TEST(UiTiles, AWatchWaitsForTheNextScannerAfterEachOne) {
    TileBook tiles = book();
    // The model differs from the Q580 that the watch's event names, so the check at the end can
    // tell which of the two the tile shows.
    json lostResult = {{"port", "W"}, {"ok", false}, {"model", "K410"}, {"error", "stopped"},
                       {"steps", {{{"step", "write 0"}, {"result", "failed"}, {"device_file_lost", true}}}}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {event("W", {{"e", "waiting"}}), "waiting"},
        {event("W", {{"e", "model"}, {"model", "Q580"}}), "waiting"},
        {event("W", {{"e", "step"}, {"step", "write 0"}}), "working"},
        {event("W", {{"e", "done"}, {"result", kPassed}}), "passed"},
        {event("W", {{"e", "waiting"}}), "waiting"},
        {event("W", {{"e", "step"}, {"step", "write 0"}, {"try", 1}}), "working"},
        {event("W", {{"e", "done"}, {"result", lostResult}}), "lost"},
    };
    int64_t now = 0;
    // One book takes all the lines in turn, so each expected state also depends on the lines
    // before it: "waiting" has to clear a passed tile for the next scanner.
    for (const auto& [line, state] : cases) {
        const auto t = tiles.take(line, now += 1000);
        ASSERT_TRUE(t) << line;
        EXPECT_EQ(t->tile["state"], state) << line;
    }
    // kPassed names port A inside an event for W. A single port shows that the tile follows the
    // line's own port.
    EXPECT_EQ(tiles.ports().size(), 1u);
    EXPECT_EQ(tiles.lostCount(), 1);
    // The scanner's model as its result says, and the error.
    const auto last = tiles.take(event("W", {{"e", "scratch"}, {"path", "/tmp/x"}}), now);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tile["model"], "K410");
    EXPECT_EQ(last->tile["error"], "stopped");
    // A watch's events change no result and no summary.
    EXPECT_TRUE(tiles.results().empty());
    EXPECT_EQ(tiles.summaryLines(), "");
}

TEST(UiTiles, LinesThatAreNoObjectOrNameNoPortChangeNoTile) {
    TileBook tiles = book();
    // The first two do not parse, the next two are JSON but no objects, and the last is an object
    // without a port. take() must return nothing for each, not throw.
    for (const std::string line : {"", "not json", "[1,2]", "42", R"({"event": {"e": "step"}})"})
        EXPECT_FALSE(tiles.take(line, 0)) << line;
    EXPECT_TRUE(tiles.results().empty());
    EXPECT_EQ(tiles.summaryLines(), "");
    // An event that is no object names its port's tile and changes nothing.
    const auto odd = tiles.take(R"({"event": 5, "port": "A"})", 0);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->tile["state"], "waiting");
}

TEST(UiTiles, AScannerIsLeftWithoutItsFilesWhenAStepLostOne) {
    // The state a port's tile takes for each result, as its end event and
    // as the run's own result line.
    const std::vector<std::pair<json, std::string>> cases = {
        {kPassed, "passed"},
        {json::object(), "failed"},
        {{{"ok", false}, {"steps", {{{"step", "write 0"}, {"device_file_lost", false}}}}}, "failed"},
        {{{"ok", false}, {"steps", {{{"step", "write 0"}}, {{"step", "write 1"}, {"device_file_lost", true}}}}}, "lost"},
        {{{"ok", true}, {"steps", {{{"device_file_lost", true}}}}}, "lost"},
    };
    // A lost file outweighs "ok": true, and any one step is enough, here the second of two. A
    // device_file_lost of false does not count, and a result without "ok" is failed.
    for (const auto& [result, state] : cases) {
        TileBook byEvent = book();
        const auto t = byEvent.take(event("A", {{"e", "done"}, {"result", result}}), 0);
        ASSERT_TRUE(t) << result.dump();
        EXPECT_EQ(t->tile["state"], state) << result.dump();
        EXPECT_EQ(byEvent.lostCount(), state == "lost" ? 1 : 0) << result.dump();
        // With a port and no event the object is read as the run's own result line, so both ways
        // in must agree on the state.
        json line = result;
        line["port"] = "A";
        TileBook byLine = book();
        const auto r = byLine.take(line.dump(), 0);
        ASSERT_TRUE(r) << line.dump();
        EXPECT_EQ(r->tile["state"], state) << line.dump();
    }
    // An end whose result is no result changes nothing.
    TileBook tiles = book();
    // The nullptr becomes a JSON null. Unlike the empty object above, which counts as a failed
    // result, it is ignored and the new tile stays waiting.
    const auto odd = tiles.take(event("A", {{"e", "done"}, {"result", nullptr}}), 0);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->tile["state"], "waiting");
    EXPECT_EQ(tiles.lostCount(), 0);
}

}  // namespace
