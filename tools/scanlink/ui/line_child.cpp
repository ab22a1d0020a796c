/*
 * Builds the arguments of child commands, starts them and hands their output on line by line.
 * startChild wraps a process in a LineChild, whose own thread reads the output and calls the
 * callback. runForReport puts these together for a short command. The callback runs on the
 * reader's thread, so what it writes is shared with the thread that waits.
 */
#include "ui/line_child.hpp"

#include <algorithm>

namespace scanlink::ui {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<std::string> ChildArgs::command(const std::string& port) const {
    std::vector<std::string> args = {"--port", port, "--baud", std::to_string(baud), "--json"};
    if (history.off) args.push_back("--no-history");
    if (!history.location.empty()) args.insert(args.end(), {"--history", history.location});
    if (!history.operatorName.empty()) args.insert(args.end(), {"--operator", history.operatorName});
    if (!history.station.empty()) args.insert(args.end(), {"--station", history.station});
    return args;
}

std::vector<std::string> ChildArgs::run(const std::filesystem::path& job, const std::vector<std::string>& runOptions,
                                        const std::vector<std::string>& ports) const {
    std::vector<std::string> args = command("");
    // command("") begins with --port and an empty value: erasing two entries relies on that pair
    // staying first.
    args.erase(args.begin(), args.begin() + 2);  // --port goes to run
    args.insert(args.end(), {"run", job.string()});
    args.insert(args.end(), runOptions.begin(), runOptions.end());
    if (!labels.empty()) args.insert(args.end(), {"--labels", labels});
    for (const std::string& p : ports) args.insert(args.end(), {"--port", p});
    return args;
}

LineChild::LineChild(std::unique_ptr<ChildProcess> child, std::function<void(const std::string&)> onLine)
    : child_(std::move(child)) {
    // Started in the body, when mutex_, done_ and readerDone_ are constructed, since the thread
    // uses them.
    reader_ = std::thread([this, onLine = std::move(onLine)] {
        std::string line;
        while (true) {
            // The second bounds one read only: a result that is neither End nor Line reads again,
            // so a silent child keeps its reader.
            const ChildProcess::Read r = child_->readLine(line, 1s);
            if (r == ChildProcess::Read::End) break;
            if (r == ChildProcess::Read::Line) onLine(line);
        }
        std::lock_guard lock(mutex_);
        readerDone_ = true;
        done_.notify_all();
    });
}

LineChild::~LineChild() {
    // The reader leaves its loop only at End: joining before the kill could wait as long as the
    // child runs.
    child_->kill();
    if (reader_.joinable()) reader_.join();
}

std::optional<int> LineChild::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::optional<int> code = child_->wait(timeout);
    if (!code) return std::nullopt;
    // Its output ends with it (or, for a run, with its workers, which end
    // after their step): the lines are all handled first.
    std::unique_lock lock(mutex_);
    // With a timeout of 60 s, an exit after 58 s still gives the output ten seconds, not two.
    done_.wait_until(lock, std::max(deadline, Clock::now() + 10s), [this] { return readerDone_; });
    return code;
}

std::unique_ptr<LineChild> startChild(const std::vector<std::string>& args,
                                      std::function<void(const std::string&)> onLine, std::string& error) {
    try {
        return std::make_unique<LineChild>(ChildProcess::startSelf(args), std::move(onLine));
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

json runForReport(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    json report;
    std::string error;
    std::mutex lock;
    // Declared after report and lock, child is destroyed before them, and its reader joined while
    // the callback's references still hold.
    auto child = startChild(args, [&](const std::string& line) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && !j.contains("progress")) {
            std::lock_guard guard(lock);
            report = std::move(j);
        }
    }, error);
    if (!child) return {{"ok", false}, {"error", "cannot start scanlink: " + error}};
    const std::optional<int> code = child->wait(deadline);
    if (!code) {
        child->kill();
        return {{"ok", false}, {"error", "the scanner did not answer in time"}};
    }
    std::lock_guard guard(lock);
    if (!report.is_object())
        return {{"ok", false}, {"error", "scanlink ended without a report (exit code " + std::to_string(*code) + ")"}};
    return report;
}

}  // namespace scanlink::ui
