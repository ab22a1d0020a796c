// What a job run shows people: in a terminal one line per port, redrawn in
// place (model, step, percent, rate); otherwise plain lines as things
// happen. At the end a summary table, and a dry run's plans.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/events.hpp"

namespace scanlink {

class RunDisplay {
public:
    enum class Mode { Live, Plain, Off };
    // `stepLines`: in plain mode, a line for each step as well as for each
    // finished scanner.
    RunDisplay(std::FILE* out, Mode mode, bool stepLines) : out_(out), mode_(mode), stepLines_(stepLines) {}

    // A port joins the display; returns its slot.
    size_t add(const std::string& port);
    // An event from the port's worker.
    void event(size_t slot, const nlohmann::json& e);
    // A port's worker ended without a result.
    void lost(size_t slot, const std::string& why);
    // Redraws the live lines (no-op in other modes).
    void redraw();
    // Clears the live lines so that other output can follow.
    void clear();
    // One line for a finished scanner.
    void finished(const nlohmann::json& result);
    // The terminal's width, for the live lines (0: unknown).
    void setColumns(size_t columns) { columns_ = columns; }

private:
    struct Line {
        std::string port;
        std::string model;
        std::string step;
        int tries = 0;
        int pct = -1;
        uint64_t bytes = 0;
        std::chrono::steady_clock::time_point stepStart;
        std::string state = "starting";
    };
    std::string render(const Line& line) const;

    std::FILE* out_;
    Mode mode_;
    bool stepLines_;
    size_t columns_ = 0;
    std::vector<Line> lines_;
    size_t drawn_ = 0;
};

// The summary table: port, model, each step's result and tries, time, and
// the message of any failure, by port. A device file left deleted stands
// out. With `columns` (a terminal's width; 0: unknown) every line is kept
// shorter than the terminal: the steps go on under their column, messages
// on indented lines.
std::string summaryTable(std::vector<nlohmann::json> results, size_t columns = 0);

// The plans of a dry run, after its summary table: that nothing was
// changed, then per port with a plan the program on the scanner and what
// the job would write, set and compare.
std::string dryRunPlans(const std::vector<nlohmann::json>& results);

// The files a collect job collected, after the summary table: one line
// each with its port, device file, PC name, size and the start of its
// SHA-256, and what came of it (stored, skipped as unchanged, deleted on
// the scanner after collection). Empty when there are none.
std::string collectedFiles(const std::vector<CollectedFile>& files);

// A result in one line: "/dev/ttyUSB0  Q580  ok  12.3 s".
std::string resultLine(const nlohmann::json& result);

}  // namespace scanlink
