// The live display of scanlink run, seen through a small model of a
// terminal: what the user has on screen after each redraw.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "display.hpp"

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

}  // namespace
