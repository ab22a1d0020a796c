// The History page's filters, read from a request's parameters as
// `scanlink history` reads its options: the same filter, the same errors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ui/history_api.hpp"

namespace ui = scanlink::ui;

namespace {

// Milliseconds since 1970 in UTC, handed to historyRequest as its last argument in place of a
// reading of the clock.
constexpr int64_t kNow = 1798761600000;  // 2027-01-01T00:00:00Z

// The lookup gives an empty string for a name that is not in the map, so to historyRequest a
// parameter left out and one given empty look the same. It reads the map by reference, which holds
// because the map outlives the call.
ui::HistoryRequest ask(const std::map<std::string, std::string>& params, bool off = false) {
    scanlink::HistorySettings history;
    history.off = off;
    history.location = "/tmp/h.db";
    return ui::historyRequest(history, [&](const char* name) {
        const auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    }, kNow);
}

TEST(UiHistoryApi, TheFiltersGivenBecomeTheHistorysFilter) {
    const ui::HistoryRequest r = ask({{"port", "/dev/ttyUSB0"}, {"model", "Q580"}, {"file", "t.dat"},
                                      {"sha256", "ABC"}, {"failed", "1"}, {"limit", "2"}, {"since", "1h"}});
    // ASSERT ends the test here on a refusal, so the checks below do not run on a filter that was
    // never filled, and the error's text is printed.
    ASSERT_EQ(r.status, 200) << r.error.dump();
    EXPECT_EQ(r.filter.port, "/dev/ttyUSB0");
    EXPECT_EQ(r.filter.model, "Q580");
    EXPECT_EQ(r.filter.file, "t.dat");
    // The sum was asked for in capitals and comes back in small letters. Three digits are enough,
    // so a part of a sum is accepted.
    EXPECT_EQ(r.filter.sha256, "abc");
    EXPECT_TRUE(r.filter.failedOnly);
    EXPECT_EQ(r.filter.limit, 2);
    ASSERT_TRUE(r.filter.sinceUtc);
    EXPECT_FALSE(r.filter.untilUtc);

    const ui::HistoryRequest who = ask({{"station", "line-2"}, {"operator", "ana"}});
    ASSERT_EQ(who.status, 200) << who.error.dump();
    EXPECT_EQ(who.filter.station, "line-2");
    EXPECT_EQ(who.filter.operatorName, "ana");

    const ui::HistoryRequest none = ask({});
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(none.filter.station, "");
    EXPECT_EQ(none.filter.operatorName, "");
    EXPECT_FALSE(none.filter.failedOnly);
    EXPECT_EQ(none.filter.limit, 0);
    EXPECT_FALSE(none.filter.sinceUtc);
    // The values that mean "no filter" may also be spelled out: failed=0 and limit=0 are not
    // errors.
    EXPECT_EQ(ask({{"failed", "0"}, {"limit", "0"}}).status, 200);
}

TEST(UiHistoryApi, FiltersThatCannotBeReadAreRefusedAsTheCommandLineRefusesThem) {
    struct Case {
        std::string name, value;
        // Only the beginning is compared: the explanation after the bracket may change without
        // breaking the test.
        std::string starts;  // the error's beginning
    };
    // Numbers must be whole and fit: 99999999999 is beyond 32 bits, "5x" has a letter left over,
    // and " 5" begins with a blank, which is why its message shows two blanks after --limit. A
    // month 13 is no date. The refusals of failed quote name=value, without the dashes of an
    // option.
    const std::vector<Case> cases = {
        {"limit", "-1", "cannot read --limit -1 ("},
        {"limit", "ten", "cannot read --limit ten ("},
        {"limit", "99999999999", "cannot read --limit 99999999999 ("},
        {"limit", "5x", "cannot read --limit 5x ("},
        {"limit", " 5", "cannot read --limit  5 ("},
        {"since", "yesterday", "cannot read --since yesterday ("},
        {"until", "2026-13-45", "cannot read --until 2026-13-45 ("},
        {"sha256", "xyz", "cannot read --sha256 xyz ("},
        {"failed", "yes", "cannot read failed=yes: give 1"},
        {"failed", "true", "cannot read failed=true: give 1"},
    };
    for (const Case& c : cases) {
        const ui::HistoryRequest r = ask({{c.name, c.value}});
        EXPECT_EQ(r.status, 400) << c.name << "=" << c.value;
        const std::string error = r.error.value("error", "");
        // rfind with position 0 tries only the very beginning, so 0 means that the error starts
        // with the text.
        EXPECT_EQ(error.rfind(c.starts, 0), 0u) << error;
    }
}

TEST(UiHistoryApi, WithoutAHistoryTheAnswerSaysSoAndWhereItIsKeptOtherwise) {
    // The limit is unreadable too, yet the answer is 409 and not 400: that the history is off is
    // reported before any complaint about a filter.
    const ui::HistoryRequest r = ask({{"limit", "ten"}}, true);
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(r.error.value("error", "").find("--no-history"), std::string::npos);

    scanlink::HistorySettings off;
    off.off = true;
    EXPECT_EQ(ui::historyStateJson(off), nlohmann::json({{"on", false}}));
    scanlink::HistorySettings at;
    at.location = "postgresql://db/scans";
    EXPECT_EQ(ui::historyStateJson(at), nlohmann::json({{"on", true}, {"where", "postgresql://db/scans"}}));
    // Settings left at their defaults still name a place. The test asks only that it is not empty,
    // and a missing "where" fails as well, since value() then gives "".
    const nlohmann::json byDefault = ui::historyStateJson({});
    EXPECT_EQ(byDefault["on"], true);
    EXPECT_FALSE(byDefault.value("where", "").empty());
}

}  // namespace
