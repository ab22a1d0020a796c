// `scanlink stats` on a small history written through the history's own
// writer: every grouping with its numbers worked out by hand, the filters,
// the units of a file migrated from schema version 2, and what is printed
// (JSON, CSV, the table's health section).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "history/sqlite.hpp"
#include "history/query.hpp"
#include "history/stats.hpp"
#include "history/stats_report.hpp"
#include "history/writer.hpp"

// Filters name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using scanlink::HistoryFilter;
using scanlink::HistoryRecord;
using scanlink::StatsBy;

class TempFolder {
public:
    TempFolder() {
        path_ = fs::temp_directory_path() / ("scan-stats-" + std::to_string(std::random_device{}()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

const std::string kShaX = std::string(64, 'a');  // the run's program
const std::string kShaY = std::string(64, 'b');  // the single writes' program
const std::string kSnap0 = "c0" + std::string(62, '0');
const std::string kSnap1 = "c1" + std::string(62, '0');
const std::string kCradleA = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0";
const std::string kCradleB = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0";

HistoryRecord base(const std::string& time, const std::string& station, const std::string& op,
                   const std::string& port, const std::string& byPath) {
    HistoryRecord r;
    r.timeUtc = time;
    r.station = station;
    r.operatorName = op;
    r.port = port;
    r.portByPath = byPath;
    r.model = "Q580";
    return r;
}

HistoryRecord step(const std::string& time, const std::string& port, const std::string& byPath,
                   const std::string& name, bool ok, int tries, double seconds, const std::string& error = "") {
    HistoryRecord r = base(time, "line-1", "ana", port, byPath);
    r.command = "run";
    r.runId = "run-1";
    r.step = name;
    r.ok = ok;
    r.tries = tries;
    r.seconds = seconds;
    r.error = error;
    if (name != "link") {
        r.fileIndex = 0;
        r.deviceFile = "Q580.EXE";
        r.pcFile = "prog.bin";
        r.pcSha256 = kShaX;
    }
    return r;
}

// The fixture's units, each with what makes its numbers:
//   cradle A (line-1, /dev/ttyUSB0), run-1 watched, three passes:
//     A1 link, write, verify: passed at the first try, 4.0 s
//     A2 link, write (2 tries), verify: passed, 1 retry, 5.0 s
//     A3 link, write failed after 3 tries, file lost: 2 retries, 7.0 s
//   cradle A, `write` by bo: passed, 2.5 s (image Y)
//   cradle B (line-1, /dev/ttyUSB1), run-1, two passes:
//     B1 link failed after 3 tries, no model: 2 retries, 3.0 s
//     B2 link, write, verify: passed at the first try, 4.0 s
//   cradle B, a snapshot of two files (one unit): passed, 1.0 s
//   COM3 (line-2, no by-path), `write` by bo on a K410: failed, 1.5 s (image Y)
std::vector<HistoryRecord> fixture() {
    const std::string u0 = "/dev/ttyUSB0", u1 = "/dev/ttyUSB1";
    std::vector<HistoryRecord> v;
    // The run's records come as its two ports' steps end, interleaved.
    v.push_back(step("2026-12-14T08:00:00.000Z", u0, kCradleA, "link", true, 1, 1.0));
    v.push_back(step("2026-12-14T08:00:00.500Z", u1, kCradleB, "link", false, 3, 3.0, "no answer"));
    v.back().model.clear();
    v.push_back(step("2026-12-14T08:00:01.000Z", u0, kCradleA, "write Q580.EXE", true, 1, 2.0));
    v.push_back(step("2026-12-14T08:00:03.000Z", u0, kCradleA, "verify Q580.EXE", true, 1, 1.0));
    v.push_back(step("2026-12-14T08:10:00.000Z", u0, kCradleA, "link", true, 1, 1.0));
    v.push_back(step("2026-12-14T08:10:00.100Z", u1, kCradleB, "link", true, 1, 1.0));
    v.push_back(step("2026-12-14T08:10:01.000Z", u0, kCradleA, "write Q580.EXE", true, 2, 3.0));
    v.push_back(step("2026-12-14T08:10:01.100Z", u1, kCradleB, "write Q580.EXE", true, 1, 2.0));
    v.push_back(step("2026-12-14T08:10:04.000Z", u0, kCradleA, "verify Q580.EXE", true, 1, 1.0));
    v.push_back(step("2026-12-14T08:10:04.100Z", u1, kCradleB, "verify Q580.EXE", true, 1, 1.0));
    v.push_back(step("2026-12-14T08:20:00.000Z", u0, kCradleA, "link", true, 1, 1.0));
    v.push_back(step("2026-12-14T08:20:01.000Z", u0, kCradleA, "write Q580.EXE", false, 3, 6.0, "block refused"));
    v.back().deviceFileLost = true;
    HistoryRecord w = base("2026-12-14T09:30:00.000Z", "line-1", "bo", u0, kCradleA);
    w.command = "write";
    w.fileIndex = 0;
    w.deviceFile = "Q580.EXE";
    w.pcFile = "other.bin";
    w.pcSha256 = kShaY;
    w.ok = true;
    w.seconds = 2.5;
    v.push_back(w);
    for (int i = 0; i < 2; ++i) {
        HistoryRecord s = base("2026-12-15T10:00:00.000Z", "line-1", "ana", u1, kCradleB);
        s.command = "snapshot";
        s.fileIndex = i;
        s.deviceFile = i == 0 ? "Q580.EXE" : "T.DAT";
        s.pcFile = i == 0 ? "snap/Q580.EXE" : "snap/T.DAT";
        s.pcSha256 = i == 0 ? kSnap0 : kSnap1;
        s.ok = true;
        s.seconds = 0.5;
        v.push_back(s);
    }
    HistoryRecord k = base("2026-12-15T10:20:00.000Z", "line-2", "bo", "COM3", "");
    k.command = "write";
    k.model = "K410";
    k.fileIndex = 0;
    k.deviceFile = "K410.EXE";
    k.pcFile = "k.bin";
    k.pcSha256 = kShaY;
    k.ok = false;
    k.error = "no answer";
    k.seconds = 1.5;
    v.push_back(k);
    return v;
}

void writeFixture(const fs::path& file) {
    scanlink::HistorySettings settings;
    settings.location = file.string();
    scanlink::HistoryWriter writer(settings);
    for (const HistoryRecord& r : fixture()) ASSERT_TRUE(writer.append(r));
}

// A group in one line: key units passed failed lost first-pass retries
// median p95 | failure texts.
std::string line(const scanlink::StatsGroup& g) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%lld %lld %lld %lld %lld %lld %.2f %.2f", (long long)g.units,
                  (long long)g.passed, (long long)g.failed, (long long)g.leftWithoutFile, (long long)g.firstPass,
                  (long long)g.retries, g.medianSeconds, g.p95Seconds);
    std::string out = (g.station.empty() ? "" : g.station + " ") + (g.key.empty() ? "-" : g.key) + ": " + numbers;
    for (const auto& f : g.failures) out += " | " + f.text + " x" + std::to_string(f.units);
    return out;
}

std::vector<std::string> lines(const scanlink::StatsSummary& s) {
    std::vector<std::string> out;
    for (const auto& g : s.groups) out.push_back(line(g));
    return out;
}

class Stats : public ::testing::Test {
protected:
    void SetUp() override { writeFixture(file_); }
    scanlink::StatsSummary stats(StatsBy by, const HistoryFilter& filter = {}) {
        scanlink::SqliteHistory store(file_, scanlink::SqliteHistory::Mode::Read);
        return scanlink::historyStats(store, by, filter);
    }
    TempFolder tmp_;
    fs::path file_ = tmp_ / "history.sqlite3";
};

TEST_F(Stats, EveryGroupingCountsUnitsYieldRetriesAndDurationsOfItsGroups) {
    const std::string a = kCradleA, b = kCradleB, x = kShaX, y = kShaY;
    const struct Case {
        StatsBy by;
        std::vector<std::string> groups;
    } cases[] = {
        {StatsBy::Cradle,
         {"line-1 " + a + ": 4 3 1 1 2 3 4.50 7.00 | block refused x1",
          "line-1 " + b + ": 3 2 1 0 2 2 3.00 4.00 | no answer x1",
          "line-2 COM3: 1 0 1 0 0 0 1.50 1.50 | no answer x1"}},
        {StatsBy::Port,
         {"/dev/ttyUSB0: 4 3 1 1 2 3 4.50 7.00 | block refused x1",
          "/dev/ttyUSB1: 3 2 1 0 2 2 3.00 4.00 | no answer x1", "COM3: 1 0 1 0 0 0 1.50 1.50 | no answer x1"}},
        {StatsBy::Model,
         {"-: 1 0 1 0 0 2 3.00 3.00 | no answer x1", "K410: 1 0 1 0 0 0 1.50 1.50 | no answer x1",
          "Q580: 6 5 1 1 4 3 4.00 7.00 | block refused x1"}},
        {StatsBy::Image,
         {"-: 1 0 1 0 0 2 3.00 3.00 | no answer x1", x + ": 4 3 1 1 2 3 4.50 7.00 | block refused x1",
          y + ": 2 1 1 0 1 0 2.00 2.50 | no answer x1", kSnap0 + ": 1 1 0 0 1 0 1.00 1.00"}},
        {StatsBy::Operator,
         {"ana: 6 4 2 1 3 5 4.00 7.00 | block refused x1 | no answer x1",
          "bo: 2 1 1 0 1 0 2.00 2.50 | no answer x1"}},
        {StatsBy::Station,
         {"line-1: 7 5 2 1 4 5 4.00 7.00 | block refused x1 | no answer x1",
          "line-2: 1 0 1 0 0 0 1.50 1.50 | no answer x1"}},
        {StatsBy::Day,
         {"2026-12-14: 6 4 2 1 3 5 4.00 7.00 | block refused x1 | no answer x1",
          "2026-12-15: 2 1 1 0 1 0 1.25 1.50 | no answer x1"}},
        {StatsBy::Hour,
         {"2026-12-14T08:00Z: 5 3 2 1 2 5 4.00 7.00 | block refused x1 | no answer x1",
          "2026-12-14T09:00Z: 1 1 0 0 1 0 2.50 2.50", "2026-12-15T10:00Z: 2 1 1 0 1 0 1.25 1.50 | no answer x1"}},
        {StatsBy::Error,
         {"no answer: 2 0 2 0 0 2 2.25 3.00 | no answer x2", "block refused: 1 0 1 1 0 2 7.00 7.00 | block refused x1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(scanlink::statsByName(c.by));
        const auto s = stats(c.by);
        EXPECT_EQ(lines(s), c.groups);
        // The cradles' counts, whatever the grouping.
        ASSERT_EQ(s.cradles.size(), 3u);
        EXPECT_EQ(s.cradles[0].cradle, a);
        EXPECT_EQ(s.cradles[0].units, 4);
        EXPECT_EQ(s.cradles[0].failed, 1);
        EXPECT_EQ(s.cradles[2].station, "line-2");
        EXPECT_EQ(s.cradles[2].cradle, "COM3");
    }
}

TEST_F(Stats, FiltersSelectUnitsByTheirStartPortModelAndImage) {
    const struct Case {
        const char* what;
        HistoryFilter filter;
        std::vector<std::string> groups;
    } cases[] = {
        {"since", {.sinceUtc = "2026-12-15T00:00:00.000Z"},
         {"line-1 " + kCradleB + ": 1 1 0 0 1 0 1.00 1.00", "line-2 COM3: 1 0 1 0 0 0 1.50 1.50 | no answer x1"}},
        {"until", {.untilUtc = "2026-12-14T09:00:00.000Z"},
         {"line-1 " + kCradleA + ": 3 2 1 1 1 3 5.00 7.00 | block refused x1",
          "line-1 " + kCradleB + ": 2 1 1 0 1 2 3.50 4.00 | no answer x1"}},
        {"port as given", {.port = "/dev/ttyUSB0"}, {"line-1 " + kCradleA + ": 4 3 1 1 2 3 4.50 7.00 | block refused x1"}},
        {"port by its by-path name", {.port = kCradleB}, {"line-1 " + kCradleB + ": 3 2 1 0 2 2 3.00 4.00 | no answer x1"}},
        {"model", {.model = "k410"}, {"line-2 COM3: 1 0 1 0 0 0 1.50 1.50 | no answer x1"}},
        {"sha256's first digits", {.sha256 = "aaaa"},
         {"line-1 " + kCradleA + ": 3 2 1 1 1 3 5.00 7.00 | block refused x1",
          "line-1 " + kCradleB + ": 1 1 0 0 1 0 4.00 4.00"}},
        {"nothing passes", {.model = "X9"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lines(stats(StatsBy::Cradle, c.filter)), c.groups);
    }
}

// Records kept before the units were: the migration makes their units as
// the trigger makes them for records that come one by one.
TEST(StatsMigration, AVersion2FileGetsTheUnitsOfItsRecords) {
    TempFolder tmp;
    const fs::path fresh = tmp / "fresh.sqlite3", old = tmp / "old.sqlite3";
    writeFixture(fresh);
    writeFixture(old);
    // Back to version 2: no units, no trigger.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TRIGGER records_unit; DROP TABLE units; DELETE FROM schema_version WHERE version = 3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    {
        scanlink::SqliteHistory migrated(old, scanlink::SqliteHistory::Mode::Write);
        EXPECT_EQ(migrated.schemaVersion(), 3);
    }
    for (StatsBy by : {StatsBy::Cradle, StatsBy::Operator, StatsBy::Image, StatsBy::Error}) {
        SCOPED_TRACE(scanlink::statsByName(by));
        scanlink::SqliteHistory a(fresh, scanlink::SqliteHistory::Mode::Read);
        scanlink::SqliteHistory b(old, scanlink::SqliteHistory::Mode::Read);
        const auto want = lines(scanlink::historyStats(a, by, {}));
        EXPECT_EQ(lines(scanlink::historyStats(b, by, {})), want);
        EXPECT_FALSE(want.empty());
    }
}

TEST_F(Stats, JsonHasEachGroupsNumbersAndTheCradlesHealth) {
    auto s = stats(StatsBy::Cradle);
    scanlink::Labels labels;
    labels.entries = {{"pci-0000:00:14.0-usb-0:1.1:1.0-port0", "Cradle 1"}, {"COM3", "Bench"}};
    scanlink::labelCradles(s, labels);
    const nlohmann::json j = scanlink::statsJson(s, scanlink::summaryHealth(s));
    EXPECT_EQ(j["command"], "stats");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["by"], "cradle");
    ASSERT_EQ(j["groups"].size(), 3u);
    const nlohmann::json& a = j["groups"][0];
    EXPECT_EQ(a["station"], "line-1");
    EXPECT_EQ(a["cradle"], kCradleA);
    EXPECT_EQ(a["label"], "Cradle 1");
    EXPECT_EQ(a["units"], 4);
    EXPECT_EQ(a["passed"], 3);
    EXPECT_EQ(a["failed"], 1);
    EXPECT_EQ(a["left_without_file"], 1);
    EXPECT_EQ(a["first_pass"], 2);
    EXPECT_DOUBLE_EQ(a["first_pass_yield"].get<double>(), 0.5);
    EXPECT_EQ(a["retries"], 3);
    EXPECT_DOUBLE_EQ(a["median_seconds"].get<double>(), 4.5);
    EXPECT_DOUBLE_EQ(a["p95_seconds"].get<double>(), 7.0);
    EXPECT_EQ(a["failures"], nlohmann::json::parse(R"([{"error": "block refused", "units": 1}])"));
    EXPECT_EQ(j["groups"][1]["label"], "");
    EXPECT_EQ(j["groups"][2]["label"], "Bench");
    // Too few units to compare anything.
    const nlohmann::json& h = j["cradle_health"];
    EXPECT_EQ(h["min_units"], 20);
    EXPECT_DOUBLE_EQ(h["alpha"].get<double>(), 0.01);
    EXPECT_EQ(h["flagged"], 0);
    EXPECT_TRUE(h["cradles"].empty());
    // Another grouping names its key by the grouping.
    const auto m = stats(StatsBy::Model);
    const nlohmann::json byModel = scanlink::statsJson(m, scanlink::summaryHealth(m));
    EXPECT_EQ(byModel["groups"][2]["model"], "Q580");
    EXPECT_FALSE(byModel["groups"][2].contains("cradle"));
}

TEST_F(Stats, CsvIsThePlainTableWithFormulasNeutralised) {
    const auto s = stats(StatsBy::Error);
    const std::string csv = scanlink::statsCsv(s);
    EXPECT_EQ(csv,
              "error,units,passed,failed,left_without_file,first_pass,first_pass_yield,retries,median_seconds,"
              "p95_seconds,failures\r\n"
              "no answer,2,0,2,0,0,0.0000,2,2.250,3.000,no answer (2)\r\n"
              "block refused,1,0,1,1,0,0.0000,2,7.000,7.000,block refused (1)\r\n");
    const struct {
        const char* text;
        const char* cell;
    } cells[] = {
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-2", "\"'-2\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"a,b", "\"a,b\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"plain = text", "plain = text"},
        {"", ""},
    };
    for (const auto& c : cells) EXPECT_EQ(scanlink::csvCell(c.text), c.cell) << c.text;
}

TEST_F(Stats, TheTableEndsWithTheCradlesHealth) {
    const auto s = stats(StatsBy::Cradle);
    const std::string table = scanlink::statsTable(s, scanlink::summaryHealth(s), 0);
    EXPECT_EQ(table.substr(0, table.find('\n')),
              "STATION  CRADLE                                                    UNITS  PASSED  FAILED  NO FILE  "
              "FIRST PASS  RETRIES  MEDIAN  P95    MOST FREQUENT FAILURES");
    EXPECT_NE(table.find("line-1   " + kCradleA + "  4      3       1       1        50.0%       3        4.5 s   "
                         "7.0 s  block refused (1)\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("\nCradle health\n  no cradle to compare"), std::string::npos) << table;
}

}  // namespace
