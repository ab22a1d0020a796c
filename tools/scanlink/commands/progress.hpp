// Progress of a transfer on standard error. In a terminal a display thread
// redraws a bar from the caller's progress cell (which the transfer library
// writes as it goes); elsewhere only a final line is printed. For a program
// that drives scanlink, the same thread can also print the progress as JSON
// lines on standard output (jsonLine tells their form).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace scanlink {

class ProgressDisplay {
public:
    // `cell`: the progress cell handed to the transfer; `totalBytes`: the
    // bytes that 100 percent stands for. `live`: draw a bar (a terminal);
    // `quiet`: print nothing at all on standard error. `jsonLines`: a line
    // on standard output every 250 ms while the transfer runs, and a last
    // one as it finishes (100 percent when it succeeded); the percent never
    // goes down from one line to the next.
    ProgressDisplay(std::string label, const int32_t* cell, uint64_t totalBytes, bool live, bool quiet,
                    bool jsonLines = false);
    ~ProgressDisplay();
    // Ends the display with its final line.
    void finish(bool ok);
    double seconds() const;

    // How often a JSON line goes out while the transfer runs.
    static constexpr std::chrono::milliseconds kJsonInterval{250};

private:
    void draw();
    void printJson(int32_t pct, double secs);

    std::string label_;
    const int32_t* cell_;
    uint64_t total_;
    bool live_;
    bool quiet_;
    bool json_;
    int32_t jsonPct_ = 0;  // the percent of the last JSON line
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point end_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One JSON progress line (no line end): {"progress": pct, "bytes": bytes
// done, "total": totalBytes, "rate": bytes per second, "left": seconds
// left, or null while unknown}. `secs`: the time since the transfer began.
std::string jsonLine(int32_t pct, uint64_t totalBytes, double secs);

}  // namespace scanlink
