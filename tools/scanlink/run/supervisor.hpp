// The parent of a job run: starts one worker per port (for a watch, per
// port that comes), follows what each reports, keeps the history of every
// step, shows the progress, makes the result of a worker that ended without
// one, and ends with the summary.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "history/record.hpp"
#include "history/writer.hpp"
#include "ports/labels.hpp"
#include "run/display.hpp"
#include "run/events.hpp"
#include "run/pool.hpp"
#include "run/run.hpp"
#include "run/settings.hpp"
#include "run/watch.hpp"

namespace scanlink {

using RunClock = std::chrono::steady_clock;

// What the run knows of one of its workers, from its events.
struct WorkerState {
    std::string port;
    RunClock::time_point start;
    bool done = false;      // its result came
    std::string model;      // the model that answered
    std::string step;       // the last step begun
    bool stepOpen = false;  // that step has not ended
    std::filesystem::path scratch;  // the folder of its own files
    std::filesystem::path partial;  // a file of its own being made outside that folder
    std::optional<RunClock::time_point> progressPassed;  // --events: the last progress passed on
};

// The result of a worker that ended without one, `seconds` after it
// started: cut during its step when the run was interrupted, else a worker
// that ended by a hard stop or a crash. A download cut short has deleted
// the device's file, which the result says (a "cut" step that lost it).
Result cutWorkerResult(const WorkerState& worker, bool interrupted, double seconds);

// `r` with the name its port is shown by (`c`: its label, or its stable
// identity), and the label and identity themselves where known.
Result namedResult(Result r, const CradleName& c);

// How the progress is shown: not at all with --quiet; with --json on
// standard error when that is a terminal (standard output carries the
// lines); otherwise live in a terminal, as plain lines elsewhere.
RunDisplay::Mode runDisplayMode(const RunOptions& options, bool stdoutTerminal, bool stderrTerminal);

// The summary of `results`, `seconds` after the run began. A watch ends
// with Ctrl-C by design; a run that was interrupted did not succeed, nor
// one with no scanner.
Summary runSummary(const std::vector<Result>& results, bool watch, bool interrupted, bool dryRun, double seconds);

// One port's work in a worker: the job, or the watch of the port, its
// events sent as JSON lines.
WorkerPool::Work portWork(const RunSettings& settings, const std::string& port, bool watch);

// The history of a run: each step's record, stamped with the run's fields
// (run id, job file and its hash) and the port's stable identity, found
// once per port. Nothing is kept for a dry run or with --no-history.
class RunHistory {
public:
    // `runId`: the run's (RunSettings::runId); a new one when empty.
    RunHistory(const RunOptions& options, const std::string& runId);
    void keep(const WorkerState& worker, HistoryRecord record);

private:
    HistorySettings settings_;
    HistoryWriter writer_;
    HistoryRecord run_;                            // the run's own fields
    std::map<std::string, HistoryRecord> ports_;  // each port's identity
};

class RunSupervisor {
public:
    RunSupervisor(const RunOptions& options, const RunSettings& settings, Labels labels);
    // Runs the job on `ports` (a watch: on the ports that come and go) until
    // every worker has ended; prints the summary; returns the exit code.
    int run(const std::vector<std::string>& ports);

private:
    struct Cradle {
        CradleName name;
        size_t slot = 0;  // on the display
        bool shown = false;
    };
    const CradleName& cradleOf(const std::string& port);
    size_t slotOf(const std::string& port);
    Result named(Result r);
    void report(const Result& given);
    void startWorker(const std::string& port);
    // Whether the run may open `port`; a port it may not is said once, as
    // its result.
    bool mayOpen(const std::string& port);
    void watchPorts(PortWatcher& watcher);
    void onLine(int id, const std::string& line);
    void onExit(int id);
    void passOn(WorkerState& worker, const nlohmann::json& line, const Event& e);
    void noteInterrupts();
    int finish();

    const RunOptions& o_;
    const RunSettings& settings_;
    Labels labels_;
    RunClock::time_point start_ = RunClock::now();
    RunDisplay::Mode mode_;
    std::FILE* progressOut_;
    RunDisplay display_;
    RunHistory history_;
    std::unique_ptr<WorkerPool> pool_;
    std::map<std::string, Cradle> cradles_;
    std::map<int, WorkerState> workers_;
    std::map<std::string, int> watched_;  // port -> the worker that watches it
    std::optional<AllowedPorts> allowed_;  // the ports it may open; nothing: any
    std::set<std::string> refused_;        // the ports it may not, said once
    std::vector<Result> results_;
    int nextId_ = 0;
    int interruptsSeen_ = 0;
};

}  // namespace scanlink
