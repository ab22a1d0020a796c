// What `scanlink history` prints and the times it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/query.hpp"
#include "history/record.hpp"

namespace {

using scanlink::HistoryRecord;

HistoryRecord tricky() {
    HistoryRecord r;
    r.uuid = "0b8f5a4e-6f0d-4c3e-9a51-2f4b7c1d9e20";
    r.timeUtc = "2026-12-15T23:30:00.000Z";
    r.utcOffsetMinutes = 90;
    r.station = "line \"A\", bay 2";
    r.operatorName = "Zoë";
    r.command = "write";
    r.version = "1.0.0";
    r.port = "/dev/ttyUSB0";
    r.model = "Q580";
    r.fileIndex = 0;
    r.deviceFile = "Q580.EXE";
    r.pcFile = "C:\\jobs\\prog,v2.bin";
    r.pcSize = 9000;
    r.pcSha256 = std::string(64, 'a');
    r.ok = false;
    r.errorCode = 136;
    r.error = "first line\nsecond \"quoted\" line";
    r.tries = 2;
    r.seconds = 1.5;
    return r;
}

TEST(HistoryFormat, CsvQuotesCommasQuotesAndLineBreaksAndEndsLinesWithCrLf) {
    const std::string csv = scanlink::historyCsv({tricky()});
    const size_t eol = csv.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(csv.substr(0, eol),
              "uuid,time_utc,utc_offset_min,station,operator,command,version,port,port_by_path,port_by_id,usb_id,"
              "usb_serial,model,file_index,device_file,pc_file,pc_size,pc_sha256,job_file,job_sha256,run_id,step,ok,"
              "error_code,error,tries,seconds,device_file_lost");
    EXPECT_EQ(csv.substr(eol + 2),
              "0b8f5a4e-6f0d-4c3e-9a51-2f4b7c1d9e20,2026-12-15T23:30:00.000Z,90,\"line \"\"A\"\", bay 2\",Zoë,write,"
              "1.0.0,/dev/ttyUSB0,,,,,Q580,0,Q580.EXE,\"C:\\jobs\\prog,v2.bin\",9000," + std::string(64, 'a') +
              ",,,,,0,136,\"first line\nsecond \"\"quoted\"\" line\",2,1.500,0\r\n");
}

// A cell that a spreadsheet would take for a formula: a quote in front,
// and quoted; a cell that only holds such a character later is as it is.
TEST(HistoryFormat, ACsvCellThatWouldBeAFormulaIsNeutralised) {
    const std::pair<std::string, std::string> cases[] = {
        {"=HYPERLINK(\"x\")+1.dat", "\"'=HYPERLINK(\"\"x\"\")+1.dat\""},
        {"+1.dat", "\"'+1.dat\""},
        {"-v.bin", "\"'-v.bin\""},
        {"--help", "\"'--help\""},
        {"@SUM(A1:A9)", "\"'@SUM(A1:A9)\""},
        {"\tcmd", "\"'\tcmd\""},
        {"\rcmd", "\"'\rcmd\""},
        {"=a,b", "\"'=a,b\""},
        {"a=b+c-d@e", "a=b+c-d@e"},
        {"prog.bin", "prog.bin"},
        {"'quoted", "'quoted"},
        {"a,b", "\"a,b\""},
        {"", ""},
    };
    for (const auto& [text, cell] : cases) EXPECT_EQ(scanlink::csvCell(text), cell) << text;
}

// The records' texts go through that cell, in every column; numbers stay
// numbers (a station west of Greenwich has a negative offset).
TEST(HistoryFormat, TheCsvNeutralisesTheUsersTextsAndKeepsNegativeNumbers) {
    HistoryRecord r = tricky();
    r.pcFile = "=HYPERLINK(\"x\")+1.dat";
    r.station = "@bay";
    r.error = "-1 blocks";
    r.utcOffsetMinutes = -300;
    const std::string csv = scanlink::historyCsv({r});
    const std::string line = csv.substr(csv.find("\r\n") + 2);
    EXPECT_EQ(line.find("0b8f5a4e-6f0d-4c3e-9a51-2f4b7c1d9e20,2026-12-15T23:30:00.000Z,-300,\"'@bay\",Zoë,"), 0u) << line;
    EXPECT_NE(line.find(",Q580.EXE,\"'=HYPERLINK(\"\"x\"\")+1.dat\",9000,"), std::string::npos) << line;
    EXPECT_NE(line.find(",136,\"'-1 blocks\",2,"), std::string::npos) << line;
}

TEST(HistoryFormat, JsonKeepsEveryFieldAndNullForWhatIsNotKnown) {
    HistoryRecord r = tricky();
    r.pcSize.reset();
    const nlohmann::json j = nlohmann::json::parse(scanlink::historyJson(r).dump());
    EXPECT_EQ(j["station"], "line \"A\", bay 2");
    EXPECT_EQ(j["error"], "first line\nsecond \"quoted\" line");
    EXPECT_EQ(j["pc_file"], "C:\\jobs\\prog,v2.bin");
    EXPECT_TRUE(j["pc_size"].is_null());
    EXPECT_EQ(j["error_code"], 136);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j.size(), 28u);
}

TEST(HistoryFormat, TheTablePointsFromWhereTheBytesCameToWhereTheyWent) {
    const std::pair<const char*, const char*> cases[] = {
        {"write", "Q580.EXE < C:\\jobs\\prog,v2.bin"},
        {"verify", "Q580.EXE < C:\\jobs\\prog,v2.bin"},
        {"read", "Q580.EXE > C:\\jobs\\prog,v2.bin"},
        {"snapshot", "Q580.EXE > C:\\jobs\\prog,v2.bin"},
    };
    for (const auto& [command, shown] : cases) {
        HistoryRecord r = tricky();
        r.command = command;
        const std::string table = scanlink::historyTable({r}, 0);
        EXPECT_NE(table.find(shown), std::string::npos) << command << "\n" << table;
    }
}

TEST(HistoryFormat, TheTableShowsTheStationsLocalTimeAndTheFailure) {
    const std::string table = scanlink::historyTable({tricky()}, 0);
    EXPECT_EQ(table.substr(0, 4), "TIME");
    // 23:30 UTC at +01:30 is 01:00 the next day.
    EXPECT_NE(table.find("2026-12-16 01:00:00 +01:30"), std::string::npos) << table;
    EXPECT_NE(table.find("FAILED (2 tries): [136] first line"), std::string::npos) << table;
    EXPECT_NE(table.find("aaaaaaaaaaaa "), std::string::npos) << table;
    // Cut to a terminal's width, line by line.
    for (size_t at = 0, eol; (eol = scanlink::historyTable({tricky()}, 40).find('\n', at)) != std::string::npos;
         at = eol + 1)
        EXPECT_LT(eol - at, 40u + 2);  // "ë" is two bytes, one column
}

TEST(HistoryFormat, UtcTextRoundTripsAndSortsAsTime) {
    for (const int64_t ms : {int64_t{0}, int64_t{1765767368123}, int64_t{4102444799999}}) {
        const std::string text = scanlink::utcText(ms);
        EXPECT_EQ(scanlink::parseUtcText(text), ms) << text;
    }
    EXPECT_EQ(scanlink::utcText(1765767368123), "2025-12-15T02:56:08.123Z");
    EXPECT_LT(scanlink::utcText(999), scanlink::utcText(1000));
}

TEST(HistoryFormat, UserTimesWithZonesDaysAndTimesAgo) {
    const int64_t now = 1765767368123;  // 2025-12-15T02:56:08.123Z
    struct Case {
        const char* text;
        bool endOfDay;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"2025-12-15T02:00Z", false, 1765764000000},
        {"2025-12-15T02:00:30.5Z", false, 1765764030500},
        {"2025-12-15 03:00+01:00", false, 1765764000000},
        {"2025-12-14T21:00-05:00", false, 1765764000000},
        {"30m", false, now - 1800000},
        {"12h", false, now - 43200000},
        {"7d", false, now - 7 * 86400000ll},
        {"2025-02-30", false, std::nullopt},
        {"2025-12-15T25:00Z", false, std::nullopt},
        {"yesterday", false, std::nullopt},
        {"5w", false, std::nullopt},
        {"2025-12-15T02:00+1", false, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(scanlink::parseUserTime(c.text, c.endOfDay, now), c.expected) << c.text;
    // A day alone is local midnight; for --until, the next one.
    const auto start = scanlink::parseUserTime("2025-12-15", false, now);
    const auto end = scanlink::parseUserTime("2025-12-15", true, now);
    ASSERT_TRUE(start && end);
    EXPECT_EQ(*end - *start, 86400000);
}

TEST(HistoryFormat, FiltersThatCannotBeReadNameTheirOption) {
    scanlink::HistoryQuery q;
    q.sha256 = "xyz";
    try {
        scanlink::historyFilter(q, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "--sha256 xyz");
    }
    q.sha256 = "ABCDEF";
    EXPECT_EQ(scanlink::historyFilter(q, 0).sha256, "abcdef");
    q.until = "soon";
    EXPECT_THROW(scanlink::historyFilter(q, 0), std::invalid_argument);
}

}  // namespace
