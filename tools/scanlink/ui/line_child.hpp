// The commands of this program that scanlink ui starts as processes of
// their own: the arguments they are given, and a child whose output lines
// are handed on as they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/writer.hpp"
#include "sys/child_process.hpp"

namespace scanlink::ui {

// What every command the server starts is told: the line's speed, the
// history's settings and the labels of the cradles.
struct ChildArgs {
    uint32_t baud = 115200;
    HistorySettings history;
    std::string labels;  // a labels file, for runs

    // A single command on `port`: --port PORT --baud B --json and the
    // history's options; the command follows.
    std::vector<std::string> command(const std::string& port) const;
    // `run JOB` with `runOptions`, the labels and a --port for each of
    // `ports`, after --baud B --json and the history's options.
    std::vector<std::string> run(const std::filesystem::path& job, const std::vector<std::string>& runOptions,
                                 const std::vector<std::string>& ports) const;
};

// A command of this program started for the server: a thread hands each
// line of its output to `onLine` as it comes.
class LineChild {
public:
    LineChild(std::unique_ptr<ChildProcess> child, std::function<void(const std::string&)> onLine);
    ~LineChild();
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;

    bool writeInput(std::string_view bytes) { return child_->write(bytes); }
    // The exit code once the command ended and its last line was handled;
    // nothing while it runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill() { child_->kill(); }

private:
    std::unique_ptr<ChildProcess> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool readerDone_ = false;
};

// Starts this program with `args`; null with the reason in `error` when it
// cannot be started.
std::unique_ptr<LineChild> startChild(const std::vector<std::string>& args,
                                      std::function<void(const std::string&)> onLine, std::string& error);

// Runs a short command to its end: the report it printed last (its
// progress lines aside), or {"ok": false, "error": ...}.
nlohmann::json runForReport(const std::vector<std::string>& args, std::chrono::milliseconds deadline);

}  // namespace scanlink::ui
