// The live display of scanlink run, seen through a small model of a
// terminal: what the user has on screen after each redraw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "run/display.hpp"

namespace {

using nlohmann::json;
using scanlink::RunDisplay;

// A terminal `columns` wide that understands what the display writes:
// carriage return, line feed, erase line (ESC [2K) and cursor up (ESC [nA).
// A line longer than the terminal wraps, as a real one does.
class Screen {
public:
    explicit Screen(size_t columns) : columns_(columns) {}

    void feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t end = i + 2;
                while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end])) != 0) ++end;
                ASSERT_LT(end, bytes.size()) << "an escape sequence cut short";
                const size_t n = end > i + 2 ? std::stoul(bytes.substr(i + 2, end - i - 2)) : 1;
                if (bytes[end] == 'A')
                    row_ = n > row_ ? 0 : row_ - n;
                else if (bytes[end] == 'K' && n == 2)
                    line().clear();
                else
                    ADD_FAILURE() << "unexpected escape sequence " << bytes.substr(i + 1, end - i);
                i = end;
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                ++row_;
                column_ = 0;
            } else {
                if (column_ == columns_) {  // wraps
                    ++row_;
                    column_ = 0;
                }
                std::string& l = line();
                if (l.size() <= column_) l.resize(column_ + 1, ' ');
                l[column_++] = c;
            }
        }
    }

    // The rows with text, in order (rows erased and never written again
    // are left out).
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (const std::string& l : rows_)
            if (!l.empty()) out.push_back(l);
        return out;
    }

private:
    std::string& line() {
        if (rows_.size() <= row_) rows_.resize(row_ + 1);
        return rows_[row_];
    }
    size_t columns_;
    size_t row_ = 0;
    size_t column_ = 0;
    std::vector<std::string> rows_;
};

// A display writing to a temporary file, and what it wrote so far.
class LiveDisplay {
public:
    explicit LiveDisplay(size_t columns) : file_(std::tmpfile()), display_(file_, RunDisplay::Mode::Live, true) {
        display_.setColumns(columns);
    }
    ~LiveDisplay() { std::fclose(file_); }
    RunDisplay* operator->() { return &display_; }
    // Everything written since the last call.
    std::string take() {
        std::fflush(file_);
        std::string text;
        std::fseek(file_, static_cast<long>(read_), SEEK_SET);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
        read_ += text.size();
        std::fseek(file_, 0, SEEK_END);
        return text;
    }

private:
    std::FILE* file_;
    RunDisplay display_;
    size_t read_ = 0;
};

TEST(LiveDisplay, EachPortKeepsOneLineRedrawnInPlaceAndResultsScrollAboveThem) {
    LiveDisplay d(200);
    Screen screen(200);
    const size_t a = d->add("/dev/ttyUSB0");
    const size_t b = d->add("/dev/ttyUSB1");
    d->event(a, {{"e", "model"}, {"model", "Q580"}});
    d->event(a, {{"e", "step"}, {"step", "write Q580.EXE"}, {"try", 1}});
    d->event(b, {{"e", "step"}, {"step", "link"}, {"try", 1}});
    for (int pct = 0; pct <= 60; pct += 20) {
        d->event(a, {{"e", "progress"}, {"pct", pct}, {"bytes", 237568}});
        d->redraw();
        screen.feed(d.take());
    }
    auto rows = screen.rows();
    ASSERT_EQ(rows.size(), 2u) << testing::PrintToString(rows);
    EXPECT_EQ(rows[0].rfind("/dev/ttyUSB0  Q580  write Q580.EXE  60%", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find("[############........]"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[1].rfind("/dev/ttyUSB1  -     link", 0), 0u) << rows[1];

    // A second try is shown as such; a finished port's result line goes
    // above the live lines, which carry on below it.
    d->event(b, {{"e", "step"}, {"step", "link"}, {"try", 2}});
    d->event(a, {{"e", "done"},
                 {"result", {{"port", "/dev/ttyUSB0"}, {"model", "Q580"}, {"ok", true}, {"seconds", 3.3}}}});
    d->redraw();
    screen.feed(d.take());
    rows = screen.rows();
    ASSERT_EQ(rows.size(), 3u) << testing::PrintToString(rows);
    EXPECT_EQ(rows[0], "/dev/ttyUSB0  Q580  ok  3.3 s");
    EXPECT_EQ(rows[1], "/dev/ttyUSB0  Q580  done");
    EXPECT_EQ(rows[2], "/dev/ttyUSB1  -     link (try 2)");

    // Cleared at the end: only the result line is left.
    d->clear();
    screen.feed(d.take());
    EXPECT_EQ(screen.rows(), std::vector<std::string>{"/dev/ttyUSB0  Q580  ok  3.3 s"});
}

TEST(LiveDisplay, LinesAreCutToANarrowTerminalSoTheRedrawNeverDrifts) {
    const size_t columns = 30;
    LiveDisplay d(columns);
    Screen screen(columns);
    for (const char* port : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        const size_t slot = d->add(port);
        d->event(slot, {{"e", "model"}, {"model", "Q580"}});
        d->event(slot, {{"e", "step"}, {"step", "write Q580T.DAT"}, {"try", 1}});
        d->event(slot, {{"e", "progress"}, {"pct", 50}, {"bytes", 2048}});
    }
    for (int i = 0; i < 5; ++i) {
        d->redraw();
        screen.feed(d.take());
    }
    const auto rows = screen.rows();
    ASSERT_EQ(rows.size(), 2u) << testing::PrintToString(rows);
    for (const std::string& row : rows) EXPECT_LT(row.size(), columns) << row;
    EXPECT_EQ(rows[0], "/dev/ttyUSB0  Q580  write Q58");
    EXPECT_EQ(rows[1], "/dev/ttyUSB1  Q580  write Q58");
}

// Results of a job of eight steps on three scanners: one with retries, one
// that lost its program, with a long message, on a port with a long name.
std::vector<json> eightStepResults() {
    auto steps = [](const std::string& programResult, int programTries) {
        json list = json::array();
        list.push_back({{"step", "link"}, {"result", "ok"}, {"tries", 1}});
        list.push_back({{"step", "write Q580.EXE"}, {"result", programResult}, {"tries", programTries}});
        for (const char* name : {"write Q580T.DAT", "write Q580U.DAT", "verify Q580.EXE", "verify Q580T.DAT",
                                 "verify Q580U.DAT", "clock"})
            list.push_back({{"step", name}, {"result", programResult == "ok" ? "ok" : "not run"}, {"tries", 2}});
        return list;
    };
    json lost = steps("failed", 3);
    lost[1]["device_file_lost"] = true;
    return {
        {{"port", "/dev/ttyUSB0"}, {"model", "Q580"}, {"ok", true}, {"seconds", 41.5}, {"steps", steps("ok", 1)}},
        {{"port", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
         {"model", "Q580"},
         {"ok", false},
         {"seconds", 12.0},
         {"steps", lost},
         {"error", "DEVICE FILE LOST: Q580.EXE was deleted on the scanner and could not be written again after 3 "
                   "tries; no reply that the device library could explain (link error 5)"}},
        {{"port", "/dev/ttyUSB1"}, {"model", "Q580"}, {"ok", true}, {"seconds", 40.9}, {"steps", steps("ok", 2)}},
    };
}

// The summary table at the end of a run, in a terminal of 100 columns: no
// line wraps into the place of the next, each port's row starts its own line,
// and every step is still there.
TEST(SummaryTable, FitsTheTerminalItIsPrintedIn) {
    const std::vector<json> results = eightStepResults();
    for (const size_t columns : {100u, 80u}) {
        SCOPED_TRACE(columns);
        const std::string table = scanlink::summaryTable(results, columns);
        Screen screen(columns);
        screen.feed(table);
        const auto rows = screen.rows();
        // As many rows on the screen as lines written: none wrapped.
        EXPECT_EQ(rows.size(), static_cast<size_t>(std::count(table.begin(), table.end(), '\n'))) << table;
        for (const std::string& row : rows) EXPECT_LT(row.size(), columns) << row;

        std::vector<size_t> starts;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].rfind("/dev/", 0) == 0) starts.push_back(i);
        ASSERT_EQ(starts.size(), 3u) << table;
        EXPECT_EQ(rows[starts[0]].rfind("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0  Q580   FAILED", 0), 0u);
        EXPECT_EQ(rows[starts[1]].rfind("/dev/ttyUSB0", 0), 0u);
        EXPECT_EQ(rows[starts[2]].rfind("/dev/ttyUSB1", 0), 0u);
        // The steps of a port, read across its lines.
        std::string ttyUsb1;
        for (size_t i = starts[2]; i < rows.size() && rows[i].find("scanners succeeded") == std::string::npos; ++i)
            ttyUsb1 += rows[i] + " ";
        for (const char* step : {"link: ok,", "write Q580.EXE: ok (2 tries),", "verify Q580U.DAT: ok (2 tries),",
                                 "clock: ok (2 tries)"})
            EXPECT_NE(ttyUsb1.find(step), std::string::npos) << step << "\n" << ttyUsb1;
        // The whole table as one text, each row's indent left out.
        std::string all;
        for (const std::string& row : rows) all += row.substr(row.find_first_not_of(' ')) + " ";
        EXPECT_NE(all.find("(6 steps not run)"), std::string::npos) << all;
        EXPECT_NE(all.find("!!! /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:"), std::string::npos) << all;
    }

    // Not in a terminal: one line per port, whatever its length, for scripts
    // that look for a port's line.
    const std::string plain = scanlink::summaryTable(results, 0);
    const size_t at = plain.find("\n/dev/ttyUSB1 ");
    ASSERT_NE(at, std::string::npos) << plain;
    const std::string line = plain.substr(at + 1, plain.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("Q580   ok      40.9 s  link: ok, write Q580.EXE: ok (2 tries), "), std::string::npos) << line;
    EXPECT_NE(line.find("verify Q580U.DAT: ok (2 tries), clock: ok (2 tries)"), std::string::npos) << line;
}

// A collect job in the summary: a step's note stands for its "ok", and the
// files follow the table with their names, sizes and what came of them.
TEST(SummaryTable, ACollectJobSaysWhatCameOfEachFile) {
    const json result = {{"port", "/dev/ttyUSB0"},
                         {"model", "Q580"},
                         {"ok", true},
                         {"seconds", 1.5},
                         {"steps", json::array({{{"step", "read Q580T.DAT"}, {"result", "ok"}, {"tries", 1},
                                                 {"note", "skipped as unchanged"}},
                                                {{"step", "read Q580U.DAT"}, {"result", "ok"}, {"tries", 2}},
                                                {{"step", "delete Q580U.DAT"}, {"result", "ok"}, {"tries", 1},
                                                 {"note", "deleted after collection"}}})}};
    const std::string table = scanlink::summaryTable({result});
    EXPECT_NE(table.find("read Q580T.DAT: skipped as unchanged, read Q580U.DAT: ok (2 tries), "
                         "delete Q580U.DAT: deleted after collection"),
              std::string::npos)
        << table;

    const std::string files = scanlink::collectedFiles({
        {"/dev/ttyUSB0", "Q580U.DAT", "c/A1/Q580U-2.DAT", 700, "9ea9cfb15d35bc50f325", false, true},
        {"/dev/ttyUSB0", "Q580T.DAT", "c/A1/Q580T.DAT", 1500, "938e93c7a2b8e0d2c714", true, false},
    });
    EXPECT_EQ(files,
              "collected: /dev/ttyUSB0 Q580U.DAT -> c/A1/Q580U-2.DAT (700 bytes, sha256 9ea9cfb15d35), deleted after "
              "collection\n"
              "unchanged: /dev/ttyUSB0 Q580T.DAT -> c/A1/Q580T.DAT (1500 bytes, sha256 938e93c7a2b8), skipped as "
              "unchanged\n");
    EXPECT_EQ(scanlink::collectedFiles({}), "");
}

// A dry run's plan of a collect job: each file with the PC name it would
// get, one the scanner does not hold, and a delete after collection.
TEST(DryRunPlans, NameEachFileThatWouldBeCollected) {
    const json plan = {{"program", nullptr},
                       {"writes", json::array()},
                       {"verify", false},
                       {"reads", json::array({{{"index", 1}, {"device_file", "Q580T.DAT"}, {"held", true},
                                               {"pc_file", "c/A1/Q580T-2.DAT"}, {"new_only", true},
                                               {"delete_after", true}, {"required", false}},
                                              {{"index", 2}, {"device_file", "Q580U.DAT"}, {"held", false},
                                               {"pc_file", "c/A1/Q580U.DAT"}, {"new_only", true},
                                               {"delete_after", false}, {"required", true}}})}};
    const std::string out =
        scanlink::dryRunPlans({{{"port", "p"}, {"model", "Q580"}, {"ok", true}, {"dry_run", true}, {"plan", plan}}});
    EXPECT_NE(out.find("  would collect Q580T.DAT (index 1) into c/A1/Q580T-2.DAT (unless unchanged since the last "
                       "copy)\n    then delete Q580T.DAT on the scanner, once its copy is whole on disk\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  Q580U.DAT (index 2) is not held: nothing to collect (required: this scanner would fail)\n"),
              std::string::npos)
        << out;
}

}  // namespace
