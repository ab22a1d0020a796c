/*
 * Shows how far a transfer has come by sampling a percent cell that the transfer updates on
 * another thread. The constructor starts a display thread only when there is a bar or JSON to
 * print, and finish stops and joins it before it prints the last lines itself. That join is what
 * lets both threads use the last JSON percent without a lock. The cell must outlive the display.
 */
#include "commands/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace scanlink {

namespace {

// atomic_ref needs a non-const object here, hence the cast; the cell is only read. Relaxed order
// is enough because the percent stands alone and no other data is read on the strength of it.
int32_t readCell(const int32_t* cell) {
    // The transfer library writes the cell on the caller's thread while this
    // one reads it.
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(cell)).load(std::memory_order_relaxed);
}

}  // namespace

// With 30 percent of 1000 bytes after 2 seconds, bytes is 300, rate 150 and left 700 / 150,
// rounded to 4.7. Until there are bytes and time to compute a rate from, left stays null. A total
// of 0 counts as complete at once and gives 0.0.
std::string jsonLine(int32_t pct, uint64_t totalBytes, double secs) {
    pct = std::clamp(pct, 0, 100);
    const uint64_t bytes = totalBytes * static_cast<uint64_t>(pct) / 100;
    const double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
    nlohmann::json line = {{"progress", pct},
                           {"bytes", bytes},
                           {"total", totalBytes},
                           {"rate", static_cast<uint64_t>(std::llround(rate))},
                           {"left", nullptr}};
    if (bytes >= totalBytes)
        line["left"] = 0.0;
    else if (bytes > 0 && rate > 0)
        line["left"] = std::round(static_cast<double>(totalBytes - bytes) / rate * 10.0) / 10.0;
    return line.dump();
}

ProgressDisplay::ProgressDisplay(std::string label, const int32_t* cell, uint64_t totalBytes, bool live, bool quiet,
                                 bool jsonLines)
    : label_(std::move(label)),
      cell_(cell),
      total_(totalBytes),
      live_(live && !quiet),
      quiet_(quiet),
      json_(jsonLines),
      start_(std::chrono::steady_clock::now()),
      end_(start_) {
    // The thread starts in the body, when all the members it reads have been initialised.
    if (live_ || json_)
        thread_ = std::thread([this] {
            auto nextJson = start_ + kJsonInterval;
            while (!stop_.load()) {
                if (live_) draw();
                const auto now = std::chrono::steady_clock::now();
                if (json_ && now >= nextJson) {
                    printJson(readCell(cell_), std::chrono::duration<double>(now - start_).count());
                    // Counted from now and not from the previous due time, so a late line is not
                    // followed by a burst to catch up.
                    nextJson = now + kJsonInterval;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(json_ && !live_ ? 50 : 100));
            }
        });
}

ProgressDisplay::~ProgressDisplay() {
    // Covers the way out through an exception: the transfer is reported as failed, and the thread
    // is joined, as destroying a joinable std::thread would end the process.
    if (!finished_) finish(false);
}

// Zero until finish has run, because end_ starts out equal to start_.
double ProgressDisplay::seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

void ProgressDisplay::finish(bool ok) {
    if (finished_) return;
    finished_ = true;
    // Taken before the join, so the thread's last sleep of up to 100 ms does not count as transfer
    // time.
    end_ = std::chrono::steady_clock::now();
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // Comes before the test of quiet_, which silences standard error only.
    if (json_) printJson(ok ? 100 : readCell(cell_), seconds());
    if (quiet_) return;
    if (live_) std::fputs("\r\033[K", stderr);
    const int32_t pct = std::clamp(readCell(cell_), 0, 100);
    const double bytes = ok ? static_cast<double>(total_) : static_cast<double>(total_) * pct / 100.0;
    const double secs = std::max(seconds(), 1e-6);
    std::fprintf(stderr, "%s: %s, %s in %.2f s (%s/s)\n", label_.c_str(), ok ? "done" : "FAILED",
                 humanBytes(bytes).c_str(), secs, humanBytes(bytes / secs).c_str());
}

void ProgressDisplay::draw() {
    const int32_t pct = std::clamp(readCell(cell_), 0, 100);
    const double secs = std::max(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(), 1e-6);
    const double bytes = static_cast<double>(total_) * pct / 100.0;
    constexpr int kWidth = 30;
    // Rounds down: 50 percent fills 15 of the 30 places, 4 percent one and 3 percent none.
    const int filled = pct * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%  %s / %s  %s/s\033[K", label_.c_str(), bar.c_str(), pct,
                 humanBytes(bytes).c_str(), humanBytes(static_cast<double>(total_)).c_str(),
                 humanBytes(bytes / secs).c_str());
    std::fflush(stderr);
}

void ProgressDisplay::printJson(int32_t pct, double secs) {
    // The larger of the old and new percent, so a cell that falls back, say from 40 to 35, repeats
    // 40.
    jsonPct_ = std::max(jsonPct_, std::clamp(pct, 0, 100));
    const std::string line = jsonLine(jsonPct_, total_, secs) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace scanlink
