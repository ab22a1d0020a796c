#include "run/supervisor.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "base/child_flags.hpp"
#include "base/sha256.hpp"
#include "device/libs.hpp"
#include "ports/identity.hpp"
#include "ports/patterns.hpp"
#include "run/step_records.hpp"
#include "run/watch.hpp"
#include "run/worker.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// --events: a port's progress events passed on at most this often.
constexpr std::chrono::milliseconds kEventProgressInterval{250};

double secondsSince(RunClock::time_point start) {
    return std::chrono::duration<double>(RunClock::now() - start).count();
}

// The command line of a worker process for `port` (where workers are
// started as programs): the run's own settings and that one port.
std::vector<std::string> workerArgs(const RunOptions& o, const RunSettings& s, const std::string& port) {
    std::vector<std::string> args = {"run",       o.job, "--port", port, "--baud", std::to_string(o.baud),
                                     "--retries", std::to_string(o.retries), child::kWorker};
    if (o.dryRun) args.push_back("--dry-run");
    if (o.watch) args.push_back("--watch");
    // What a collect job's names and its new-only check need.
    args.insert(args.end(), {child::kRunId, s.runId, child::kRunTime, std::to_string(static_cast<int64_t>(s.runTime))});
    if (!o.labels.empty()) args.insert(args.end(), {"--labels", o.labels});
    if (!o.history.location.empty()) args.insert(args.end(), {"--history", o.history.location});
    if (o.history.off) args.push_back("--no-history");
    return args;
}

// A result for a port on which nothing ran.
Result notRun(const std::string& port, const std::string& error) {
    Result r;
    r.port = port;
    r.steps.emplace();
    r.seconds = 0.0;
    r.error = error;
    return r;
}

}  // namespace

Result cutWorkerResult(const WorkerState& w, bool interrupted, double seconds) {
    Result r;
    r.port = w.port;
    r.steps.emplace();
    r.seconds = seconds;
    if (!w.model.empty()) r.model = w.model;
    std::string error = interrupted ? "cut during " + (w.step.empty() ? std::string("the link") : w.step)
                                    : "the worker process ended without a result";
    if (interrupted) r.cutAt = w.step;
    if (w.step.rfind("write ", 0) == 0) {
        StepResult cut;
        cut.step = w.step;
        cut.result = "cut";
        cut.deviceFileLost = true;
        r.steps->push_back(std::move(cut));
        error += ": the scanner is left without " + w.step.substr(6);
    }
    r.error = error;
    return r;
}

RunDisplay::Mode runDisplayMode(const RunOptions& o, bool stdoutTerminal, bool stderrTerminal) {
    if (o.quiet) return RunDisplay::Mode::Off;
    if (o.json) return stderrTerminal ? RunDisplay::Mode::Live : RunDisplay::Mode::Off;
    return stdoutTerminal ? RunDisplay::Mode::Live : RunDisplay::Mode::Plain;
}

Summary runSummary(const std::vector<Result>& results, bool watch, bool interrupted, bool dryRun, double seconds) {
    Summary s;
    s.scanners = results.size();
    s.succeeded = 0;
    s.failed.emplace();
    for (const Result& r : results) {
        if (r.ok)
            ++*s.succeeded;
        else
            s.failed->push_back(r.port);
        if (r.cutAt) s.cut.push_back({r.port, *r.cutAt});
        for (const std::string& step : r.lostSteps()) s.deviceFilesLost.push_back({r.port, step});
        if (r.steps)
            for (const StepResult& st : *r.steps) {
                if (st.step.rfind("read ", 0) != 0 || st.result != "ok" || !st.collected || st.collected->pcFile.empty())
                    continue;
                const StepResult::Collected& got = *st.collected;
                CollectedFile c{r.port, got.deviceFile, got.pcFile, got.size.value_or(0), got.sha256,
                                got.note == "skipped as unchanged", false};
                for (const StepResult& d : *r.steps)
                    if (d.step == "delete " + got.deviceFile && d.result == "ok" && d.collected &&
                        d.collected->note == "deleted after collection")
                        c.deleted = true;
                s.collected.push_back(std::move(c));
            }
    }
    s.ok = s.failed->empty() && (watch || (!results.empty() && !interrupted));
    s.seconds = seconds;
    s.dryRun = dryRun;
    return s;
}

WorkerPool::Work portWork(const RunSettings& settings, const std::string& port, bool watch) {
    return [&settings, port, watch](const WorkerPool::Send& send) {
        const EventSink emit = [&send](const Event& e) { send(eventJson(e).dump()); };
        const std::function<bool()> interrupted = [] { return interruptCount() > 0; };
        if (watch)
            watchPort(settings, port, emit, interrupted);
        else
            emit(event::Done{runJobOnPort(settings, port, emit, interrupted)});
    };
}

// ---- The history -----------------------------------------------------------------

namespace {

HistorySettings historyOf(const RunOptions& o) {
    HistorySettings h = o.history;
    // A dry run changes nothing and leaves no record.
    if (o.dryRun) h.off = true;
    return h;
}

}  // namespace

RunHistory::RunHistory(const RunOptions& o, const std::string& runId) : settings_(historyOf(o)), writer_(settings_) {
    run_.runId = runId.empty() ? newUuid() : runId;
    run_.jobFile = o.job;
    if (!settings_.off) {
        std::string error;
        run_.jobSha256 = sha256File(pcPath(o.job), error);
    }
}

void RunHistory::keep(const WorkerState& w, HistoryRecord r) {
    if (settings_.off) return;
    if (!ports_.contains(w.port)) fillPortIdentity(ports_[w.port], w.port);
    const HistoryRecord& cradle = ports_[w.port];
    r.port = w.port;
    r.portByPath = cradle.portByPath;
    r.portById = cradle.portById;
    r.usbId = cradle.usbId;
    r.usbSerial = cradle.usbSerial;
    r.model = w.model;
    r.runId = run_.runId;
    r.jobFile = run_.jobFile;
    r.jobSha256 = run_.jobSha256;
    writer_.append(std::move(r));
}

// ---- The supervisor --------------------------------------------------------------

RunSupervisor::RunSupervisor(const RunOptions& o, const RunSettings& settings, Labels labels)
    : o_(o),
      settings_(settings),
      labels_(std::move(labels)),
      mode_(runDisplayMode(o, stdoutIsTerminal(), stderrIsTerminal())),
      progressOut_(o.json ? stderr : stdout),
      // A watch goes on for hours: one line per finished scanner is enough.
      display_(progressOut_, mode_, !o.watch),
      history_(o, settings.runId),
      allowed_(allowedPorts(o)) {
    display_.setColumns(terminalColumns(o.json ? 2 : 1));
}

const CradleName& RunSupervisor::cradleOf(const std::string& port) {
    auto it = cradles_.find(port);
    if (it == cradles_.end()) it = cradles_.emplace(port, Cradle{cradleName(labels_, port)}).first;
    return it->second.name;
}

size_t RunSupervisor::slotOf(const std::string& port) {
    cradleOf(port);
    Cradle& c = cradles_.at(port);
    if (!c.shown) {
        c.slot = display_.add(c.name.shown);
        c.shown = true;
    }
    return c.slot;
}

Result namedResult(Result r, const CradleName& c) {
    r.name = c.shown;
    if (!c.label.empty()) r.label = c.label;
    if (!c.identity.empty()) r.portIdentity = c.identity;
    return r;
}

Result RunSupervisor::named(Result r) {
    // Each port's name as shown (its label, or its stable identity), found
    // once.
    const CradleName& c = cradleOf(r.port);
    return namedResult(std::move(r), c);
}

void RunSupervisor::report(const Result& given) {
    const Result& result = results_.emplace_back(named(given));
    if (o_.json) std::cout << json(result).dump() << std::endl;
}

void RunSupervisor::startWorker(const std::string& port) {
    slotOf(port);
    const int id = nextId_++;
    WorkerState& w = workers_[id];
    w.port = port;
    w.start = RunClock::now();
    try {
        pool_->start(id, portWork(settings_, port, o_.watch), workerArgs(o_, settings_, port));
    } catch (const std::exception& e) {
        // The system would start no more processes or pipes (too many
        // ports at once): that port failed; the others go on.
        w.done = true;
        report(notRun(port, std::string("cannot start a worker for this port: ") + e.what()));
        display_.finished(json(results_.back()));
    }
}

bool RunSupervisor::mayOpen(const std::string& port) {
    if (!allowed_) return true;
    if (refused_.contains(port)) return false;
    if (allowed_->allows(port)) return true;
    refused_.insert(port);
    slotOf(port);
    report(notRun(port, notAllowedText(port)));
    display_.finished(json(results_.back()));
    return false;
}

void RunSupervisor::passOn(WorkerState& w, const json& line, const Event& e) {
    if (std::holds_alternative<event::Progress>(e)) {
        const auto now = RunClock::now();
        if (w.progressPassed && now - *w.progressPassed < kEventProgressInterval) return;
        w.progressPassed = now;
    }
    std::cout << json(DriverEvent{line, w.port, cradleOf(w.port).shown}).dump() << std::endl;
}

void RunSupervisor::onLine(int id, const std::string& text) {
    const json line = json::parse(text, nullptr, false);
    if (line.is_discarded()) return;
    const std::optional<Event> e = parseEvent(line);
    if (!e) return;
    WorkerState& w = workers_[id];
    if (o_.json && o_.events) passOn(w, line, *e);
    const size_t slot = slotOf(w.port);
    if (const auto* step = std::get_if<event::Step>(&*e)) {
        w.step = step->step;
        w.stepOpen = true;
    } else if (const auto* end = std::get_if<event::StepEnd>(&*e)) {
        w.stepOpen = false;
        history_.keep(w, stepRecord(*end));
    } else if (const auto* model = std::get_if<event::Model>(&*e)) {
        w.model = model->model;
    } else if (const auto* scratch = std::get_if<event::Scratch>(&*e)) {
        w.scratch = pcPath(scratch->path);
        w.partial = scratch->partial ? pcPath(*scratch->partial) : fs::path();
    } else if (const auto* done = std::get_if<event::Done>(&*e)) {
        w.done = true;
        const event::Done shown{named(done->result)};
        if (o_.json) std::cout << json(shown.result).dump() << std::endl;
        results_.push_back(shown.result);
        display_.event(slot, json(shown));
        return;
    }
    display_.event(slot, line);
}

void RunSupervisor::onExit(int id) {
    WorkerState& w = workers_[id];
    // A worker stopped at once may leave its own files behind (Windows
    // cannot remove files that are still open): they go now.
    if (!w.scratch.empty()) {
        std::error_code ec;
        fs::remove_all(w.scratch, ec);
        w.scratch.clear();
    }
    // A collected file it was making under its temporary name: never whole.
    if (!w.partial.empty()) {
        std::error_code ec;
        fs::remove(w.partial, ec);
        w.partial.clear();
    }
    if (const auto watch = watched_.find(w.port); watch != watched_.end() && watch->second == id) watched_.erase(watch);
    // A watch's worker ends without a result whenever its port goes: only
    // one that was in the middle of a step was cut. Any other worker ended
    // without its result by a hard stop or a crash.
    if (o_.watch ? !w.stepOpen : w.done) return;
    const Result cut = cutWorkerResult(w, interruptCount() > 0, secondsSince(w.start));
    if (w.stepOpen) {
        // The step in progress was cut: its record, as far as it is known.
        history_.keep(w, cutStepRecord(w.step, cut));
        w.stepOpen = false;
    }
    report(cut);  // shown by its label, as every other result
    display_.lost(slotOf(w.port), *cut.error);
    display_.finished(json(results_.back()));
}

void RunSupervisor::watchPorts(PortWatcher& watcher) {
    const PortWatcher::Changes changes = watcher.poll();
    // A device that went ends its port's watch; the worker finishes what
    // it was doing and a new one watches what comes back.
    for (auto w = watched_.begin(); w != watched_.end();) {
        const std::string device = portDevicePath(w->first);
        if (std::find(changes.gone.begin(), changes.gone.end(), device) == changes.gone.end()) {
            ++w;
            continue;
        }
        pool_->interrupt(w->second);
        w = watched_.erase(w);
    }
    for (const std::string& port : changes.listed)
        if (!watched_.contains(port) && portExists(port) && mayOpen(port)) {
            watched_[port] = nextId_;
            startWorker(port);
        }
}

void RunSupervisor::noteInterrupts() {
    const int now = interruptCount();
    if (now <= interruptsSeen_) return;
    for (; interruptsSeen_ < now; ++interruptsSeen_) pool_->interrupt();
    if (mode_ == RunDisplay::Mode::Off) return;
    display_.clear();
    std::fprintf(progressOut_, "%s\n",
                 now == 1 ? "interrupted: the steps in progress finish, nothing more starts "
                            "(Ctrl-C again stops at once)"
                          : "stopping at once");
}

int RunSupervisor::run(const std::vector<std::string>& ports) {
    catchInterrupts();
    pool_ = makeWorkerPool();
    // A watch's workers are forks of this process on POSIX: with the
    // libraries loaded here once, a worker probes a new port at once
    // instead of loading them first (a failure shows in the workers).
    std::unique_ptr<Libraries> preloaded;
    if (o_.watch) {
        try {
            preloaded = std::make_unique<Libraries>(programDir());
        } catch (const std::exception&) {
        }
    }
    for (const std::string& port : ports) {
        if (!portExists(port)) {
            slotOf(port);
            report(notRun(port, "no such serial port: " + port));
            display_.finished(json(results_.back()));
            continue;
        }
        if (mayOpen(port)) startWorker(port);
    }
    // A parent program's interruptions, as bytes on standard input: read
    // once the first workers are forked (a watch forks later ones while
    // the reading thread waits, holding nothing).
    if (o_.stopOnInput) {
        try {
            countInterruptionsFromInput();
        } catch (const std::exception& e) {
            std::cerr << "scanlink: cannot read standard input: " << e.what() << "\n";
        }
    }

    std::string noEvents;
    // With no --port a watch takes USB serial adapters alone: never a
    // motherboard UART, and never the system console.
    PortWatcher watcher([&] { return o_.ports.empty() ? usbSerialPorts() : expandPorts(o_.ports); },
                        o_.watch ? openPortEvents(noEvents) : nullptr);
    if (o_.watch && !o_.quiet) {
        std::string what;
        for (const std::string& p : o_.ports) what += (what.empty() ? "" : ", ") + p;
        what = o_.ports.empty() ? usbSerialPortsText() + ", not the system console" : "the ports " + what;
        std::fprintf(progressOut_, "watching %s for scanners; Ctrl-C ends the watch\n", what.c_str());
        std::fflush(progressOut_);
    }
    const auto onLine = [this](int id, const std::string& line) { this->onLine(id, line); };
    const auto onExit = [this](int id) { this->onExit(id); };
    while (true) {
        if (o_.watch && interruptCount() == 0) watchPorts(watcher);
        if (!o_.watch && pool_->running() == 0) break;
        if (o_.watch && interruptCount() > 0 && pool_->running() == 0) break;
        noteInterrupts();
        // A device event ends the wait at once.
        pool_->poll(100, onLine, onExit, o_.watch ? watcher.eventDescriptor() : -1);
        display_.redraw();
    }
    display_.clear();
    return finish();
}

int RunSupervisor::finish() {
    const Summary summary = runSummary(results_, o_.watch, interruptCount() > 0, o_.dryRun, secondsSince(start_));
    if (o_.json) {
        std::cout << json(summary).dump() << std::endl;
    } else if (!o_.quiet) {
        std::vector<json> results(results_.begin(), results_.end());
        // In a terminal the table keeps within its width.
        std::cout << "\n" << summaryTable(results, terminalColumns(1));
        if (o_.dryRun) std::cout << dryRunPlans(results);
        std::cout << collectedFiles(summary.collected);
        for (const PortStep& c : summary.cut) std::cout << "cut: " << c.port << " at " << c.step << "\n";
    } else {
        for (const Result& r : results_)
            if (!r.ok) std::cerr << resultLine(json(r)) << "\n";
    }
    return summary.ok ? 0 : 1;
}

}  // namespace scanlink
