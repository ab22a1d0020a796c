// The live updates of scanlink ui: what a page that connects gets first,
// what follows, how progress is thinned, and the end of the streams.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <future>
#include <thread>

#include "ui/hub.hpp"

using scanlink::ui::EventHub;
using namespace std::chrono_literals;

namespace {

// Joined in steps: g++ 12 misreads "literal" + std::string as an overlapping
// copy (-Wrestrict) at -O3 in the 32-bit Windows build.
std::string join(std::string_view a, std::string_view b) {
    std::string s(a);
    s.append(b);
    return s;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(UiHub, EventsAreServerSentEventText) {
    EXPECT_EQ(scanlink::ui::sseText("op", {{"pct", 5}}), "event: op\ndata: {\"pct\":5}\n\n");
    // A line break inside a value stays escaped: one data line per event.
    EXPECT_EQ(scanlink::ui::sseText("op", {{"error", "a\nb"}}), "event: op\ndata: {\"error\":\"a\\nb\"}\n\n");
}

TEST(UiHub, ANewPageGetsTheLatestOfEveryKeyInOrder) {
    EventHub hub;
    hub.publish("tile", "tile:A", {{"v", 1}});
    hub.publish("tile", "tile:B", {{"v", 2}});
    hub.publish("tile", "tile:A", {{"v", 3}});
    EventHub::Cursor page;
    const std::string first = *hub.next(page, 10ms);
    EXPECT_EQ(first, "event: tile\ndata: {\"v\":2}\n\nevent: tile\ndata: {\"v\":3}\n\n");
    // Then only what comes after.
    hub.publish("run", "run", {{"state", "running"}});
    EXPECT_EQ(*hub.next(page, 10ms), "event: run\ndata: {\"state\":\"running\"}\n\n");
    // Nothing new: a comment that keeps the connection open.
    EXPECT_EQ(hub.next(page, 10ms)->front(), ':');
}

TEST(UiHub, ProgressIsThinnedButTheLatestIsKept) {
    EventHub hub;
    EventHub::Cursor page;
    ASSERT_TRUE(hub.next(page, 1ms));  // the page is connected
    for (int pct = 1; pct <= 20; ++pct) hub.publish("op", "op:1", {{"pct", pct}}, true);
    const std::string seen = *hub.next(page, 10ms);
    EXPECT_EQ(count(seen, "event: op"), 1u) << seen;  // twenty within a moment: one goes out
    EXPECT_NE(seen.find("\"pct\":1}"), std::string::npos);
    // A page that connects now sees the latest.
    EventHub::Cursor late;
    EXPECT_NE(hub.next(late, 10ms)->find("\"pct\":20}"), std::string::npos);
    // A change of state is never held back.
    hub.publish("op", "op:1", {{"state", "done"}});
    EXPECT_NE(hub.next(page, 10ms)->find("done"), std::string::npos);
    // Nor is the next progress once its time has come.
    std::this_thread::sleep_for(EventHub::kProgressEvery + 20ms);
    hub.publish("op", "op:1", {{"pct", 21}}, true);
    EXPECT_NE(hub.next(page, 10ms)->find("\"pct\":21}"), std::string::npos);
}

TEST(UiHub, APageFarBehindGetsTheLatestAgain) {
    EventHub hub;
    EventHub::Cursor page;
    hub.publish("tile", "tile:A", {{"v", 0}});
    ASSERT_TRUE(hub.next(page, 1ms));
    for (int i = 1; i <= 5000; ++i) hub.publish("tile", join("tile:", std::to_string(i % 3)), {{"v", i}});
    const std::string text = *hub.next(page, 10ms);
    // Three keys' latest (and A's), not five thousand events.
    EXPECT_LE(count(text, "event: tile"), 4u);
    EXPECT_NE(text.find("\"v\":5000}"), std::string::npos);
}

TEST(UiHub, ForgottenKeysAreNotReplayed) {
    EventHub hub;
    hub.publish("op", "op:7", {{"id", 7}});
    hub.forget("op:7");
    EventHub::Cursor page;
    EXPECT_EQ(hub.next(page, 10ms)->front(), ':');
}

TEST(UiHub, ClosingEndsEveryStreamAtOnce) {
    EventHub hub;
    EventHub::Cursor page;
    ASSERT_TRUE(hub.next(page, 1ms));
    auto waiting = std::async(std::launch::async, [&] { return hub.next(page, 60s); });
    std::this_thread::sleep_for(20ms);
    hub.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value());
    EXPECT_FALSE(hub.next(page, 1ms).has_value());
}

// The finished operations kept: the last to finish, up to a number, and
// none an hour old; each case lists (id, seconds ago) and the ids forgotten.
TEST(UiHub, FinishedOperationsAreKeptToTheLastFewAndAnHour) {
    using scanlink::ui::FinishedOp;
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> finished;
        size_t keep;
        std::vector<int> forgotten;
    };
    const Case cases[] = {
        {"none finished", {}, 3, {}},
        {"fewer than kept", {{1, 30}, {2, 20}}, 3, {}},
        {"the oldest beyond the number go", {{1, 50}, {2, 40}, {3, 30}, {4, 20}, {5, 10}}, 3, {1, 2}},
        {"by when they finished, not by number", {{1, 5}, {2, 50}, {3, 40}, {4, 30}}, 2, {2, 3}},
        {"an hour old goes however few", {{1, 3600}, {2, 3599}}, 3, {1}},
        {"both rules at once", {{1, 7200}, {2, 40}, {3, 30}, {4, 20}}, 2, {1, 2}},
        {"keeping none", {{1, 1}}, 0, {1}},
    };
    for (const Case& c : cases) {
        std::vector<FinishedOp> finished;
        for (const auto& [id, ago] : c.finished) finished.push_back({id, now - std::chrono::seconds(ago)});
        EXPECT_EQ(scanlink::ui::finishedToForget(finished, c.keep, now, 1h), c.forgotten) << c.what;
    }
}

}  // namespace

// What the transport's front end reads for each open page, without
// waiting: what next() gives, nothing when nothing is new, and a wake for
// every event that goes out (none for a progress update thinned away).
TEST(UiHub, TakeGivesWhatIsNewAtOnceAndEachEventWakesTheHolder) {
    EventHub hub;
    int wakes = 0;
    hub.onChange([&] { ++wakes; });
    hub.publish("tile", "tile:A", {{"v", 1}});
    EXPECT_EQ(wakes, 1);
    EventHub::Cursor page;
    EXPECT_EQ(hub.take(page), "event: tile\ndata: {\"v\":1}\n\n");
    EXPECT_EQ(hub.take(page), "");
    hub.publish("op", "op:1", {{"pct", 1}}, true);
    hub.publish("op", "op:1", {{"pct", 2}}, true);  // thinned: kept as the latest, not sent
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(hub.take(page), "event: op\ndata: {\"pct\":1}\n\n");
    EXPECT_EQ(hub.take(page), "");
    // A page too far behind gets the latest of every key.
    EventHub::Cursor behind;
    hub.take(behind);
    for (int i = 0; i < 5000; ++i) hub.publish("tile", "tile:B", {{"v", i}});
    EXPECT_EQ(hub.take(behind), join("event: tile\ndata: {\"v\":1}\n\nevent: op\ndata: {\"pct\":2}\n\n",
                                     "event: tile\ndata: {\"v\":4999}\n\n"));
    hub.close();
    EXPECT_TRUE(hub.closed());
    EXPECT_EQ(wakes, 2 + 5000 + 1);  // and the close
    EXPECT_EQ(hub.take(page), "");
}
