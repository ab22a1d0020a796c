// Progress of a transfer on standard error. In a terminal a display thread
// redraws a bar from the caller's progress cell (which the transfer library
// writes as it goes); elsewhere only a final line is printed.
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
    // `quiet`: print nothing at all.
    ProgressDisplay(std::string label, const int32_t* cell, uint64_t totalBytes, bool live, bool quiet);
    ~ProgressDisplay();
    // Ends the display with its final line.
    void finish(bool ok);
    double seconds() const;

private:
    void draw();

    std::string label_;
    const int32_t* cell_;
    uint64_t total_;
    bool live_;
    bool quiet_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point end_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// "1.5 MB", "23.4 KB", "980 B".
std::string humanBytes(double bytes);

}  // namespace scanlink
