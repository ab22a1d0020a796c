#include "run/run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>

#include "base/child_flags.hpp"
#include "base/sha256.hpp"
#include "device/libs.hpp"
#include "history/writer.hpp"
#include "ports/identity.hpp"
#include "ports/labels.hpp"
#include "ports/patterns.hpp"
#include "run/display.hpp"
#include "run/job.hpp"
#include "run/pool.hpp"
#include "run/watch.hpp"
#include "run/worker.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// --events: a port's progress events passed on at most this often.
constexpr std::chrono::milliseconds kEventProgressInterval{250};

// One port's work: the job, or the watch of the port, with its events sent
// as JSON lines.
WorkerPool::Work portWork(const RunSettings& settings, const std::string& port, bool watch) {
    return [&settings, port, watch](const WorkerPool::Send& send) {
        const EventSink emit = [&send](const json& e) { send(e.dump()); };
        const std::function<bool()> interrupted = [] { return interruptCount() > 0; };
        if (watch)
            watchPort(settings, port, emit, interrupted);
        else
            emit({{"e", "done"}, {"result", runJobOnPort(settings, port, emit, interrupted)}});
    };
}

// The command line of a worker process for `port` (where workers are
// started as programs): the run's own settings and that one port.
std::vector<std::string> workerArgs(const RunOptions& o, const std::string& port) {
    std::vector<std::string> args = {"run",       o.job, "--port", port, "--baud", std::to_string(o.baud),
                                     "--retries", std::to_string(o.retries), child::kWorker};
    if (o.dryRun) args.push_back("--dry-run");
    if (o.watch) args.push_back("--watch");
    return args;
}

// A worker process: exactly one port, and no display.
int runWorker(const RunOptions& o, RunSettings& settings) {
    if (o.ports.size() != 1 || o.ports.front().empty()) {
        std::cerr << "scanlink: a worker takes exactly one --port\n";
        return 2;
    }
    const std::string& port = o.ports.front();
    try {
        settings.job = loadJob(pcPath(o.job));
    } catch (const JobError& e) {
        // Said as the port's result, which the parent reports.
        return runAsWorker([&](const WorkerPool::Send& send) {
            send(json{{"e", "done"},
                      {"result", {{"port", port}, {"ok", false}, {"steps", json::array()}, {"error", e.what()}}}}
                     .dump());
        });
    }
    return runAsWorker(portWork(settings, port, o.watch));
}

}  // namespace

int cmdRun(const RunOptions& o) {
    RunSettings settings;
    settings.baud = o.baud;
    settings.retries = o.retries;
    settings.backoffMs = o.backoffMs;
    settings.dryRun = o.dryRun;
    auto usage = [&](const std::string& text, const json& more = json::object()) {
        std::cerr << "scanlink: " << text << "\n";
        if (o.json) {
            json j = {{"summary", true}, {"ok", false}, {"error", text}};
            j.update(more);
            std::cout << j.dump() << std::endl;
        }
        return 2;
    };
    if (o.retries < 0 || o.retries > kMaxRetries)
        return usage("--retries must be from 0 to " + std::to_string(kMaxRetries));
    if (o.worker) return runWorker(o, settings);
    try {
        settings.job = loadJob(pcPath(o.job));
    } catch (const JobError& e) {
        return usage(e.what(), {{"problems", e.problems}});
    }
    if (o.ports.empty() && !o.watch)
        return usage("no port: give --port PORT (more than once, or a pattern such as '/dev/ttyUSB*'), or --watch");
    Labels labels;
    if (!o.labels.empty()) {
        try {
            labels = loadLabels(pcPath(o.labels));
        } catch (const LabelsError& e) {
            return usage(e.what());
        }
    }
    // Each port's name as shown (its label, or its stable identity), found
    // once; a result carries it beside the port ("name", "label",
    // "port_identity").
    std::map<std::string, CradleName> cradleNames;
    auto cradleOf = [&](const std::string& port) -> const CradleName& {
        auto it = cradleNames.find(port);
        if (it == cradleNames.end()) it = cradleNames.emplace(port, cradleName(labels, port)).first;
        return it->second;
    };
    auto named = [&](json r) {
        const CradleName& c = cradleOf(r.value("port", ""));
        r["name"] = c.shown;
        if (!c.label.empty()) r["label"] = c.label;
        if (!c.identity.empty()) r["port_identity"] = c.identity;
        return r;
    };

    const auto start = Clock::now();
    RunDisplay::Mode mode = o.quiet ? RunDisplay::Mode::Off
                            : o.json ? (stderrIsTerminal() ? RunDisplay::Mode::Live : RunDisplay::Mode::Off)
                            : stdoutIsTerminal() ? RunDisplay::Mode::Live
                                                 : RunDisplay::Mode::Plain;
    // A watch goes on for hours: one line per finished scanner is enough.
    RunDisplay display(o.json ? stderr : stdout, mode, !o.watch);
    display.setColumns(terminalColumns(o.json ? 2 : 1));
    std::vector<json> results;
    auto report = [&](const json& given) {
        const json result = named(given);
        results.push_back(result);
        if (o.json) {
            std::cout << result.dump() << std::endl;
        }
    };

    catchInterrupts();
    auto pool = makeWorkerPool();
    // A watch's workers are forks of this process on POSIX: with the
    // libraries loaded here once, a worker probes a new port at once
    // instead of loading them first (a failure shows in the workers).
    std::unique_ptr<Libraries> preloaded;
    if (o.watch) {
        try {
            preloaded = std::make_unique<Libraries>(programDir());
        } catch (const std::exception&) {
        }
    }
    std::map<std::string, size_t> slots;      // port -> display slot
    std::map<int, std::string> workerPort;    // worker id -> port
    std::map<int, bool> workerDone;           // whether a result came
    std::map<int, std::string> workerStep;    // the step in progress
    std::map<int, std::string> workerModel;   // the model that answered
    std::map<int, Clock::time_point> workerStart;
    std::map<int, fs::path> workerScratch;    // the folder of a worker's own files
    std::map<int, std::string> workerOpen;    // the step begun and not yet ended
    int nextId = 0;

    // The history: this process keeps the record of every step of every
    // port, as each step ends (a dry run changes nothing and leaves none).
    HistorySettings historySettings = o.history;
    if (o.dryRun) historySettings.off = true;
    HistoryWriter history(historySettings);
    HistoryRecord runFields;
    runFields.runId = newUuid();
    runFields.jobFile = o.job;
    if (!historySettings.off) {
        std::string error;
        runFields.jobSha256 = sha256File(pcPath(o.job), error);
    }
    std::map<std::string, HistoryRecord> cradles;  // each port's identity, found once
    auto keep = [&](int id, HistoryRecord r) {
        if (historySettings.off) return;
        const std::string& port = workerPort[id];
        if (!cradles.contains(port)) fillPortIdentity(cradles[port], port);
        const HistoryRecord& cradle = cradles[port];
        r.port = port;
        r.portByPath = cradle.portByPath;
        r.portById = cradle.portById;
        r.usbId = cradle.usbId;
        r.usbSerial = cradle.usbSerial;
        r.model = workerModel[id];
        r.runId = runFields.runId;
        r.jobFile = runFields.jobFile;
        r.jobSha256 = runFields.jobSha256;
        history.append(std::move(r));
    };
    auto startWorker = [&](const std::string& port) {
        if (!slots.contains(port)) slots[port] = display.add(cradleOf(port).shown);
        const int id = nextId++;
        workerPort[id] = port;
        workerDone[id] = false;
        workerStart[id] = Clock::now();
        try {
            pool->start(id, portWork(settings, port, o.watch), workerArgs(o, port));
        } catch (const std::exception& e) {
            // The system would start no more processes or pipes (too many
            // ports at once): that port failed; the others go on.
            workerDone[id] = true;
            report({{"port", port}, {"ok", false}, {"steps", json::array()}, {"seconds", 0.0},
                    {"error", std::string("cannot start a worker for this port: ") + e.what()}});
            display.finished(results.back());
        }
    };

    if (!o.watch) {
        const std::vector<std::string> ports = expandPorts(o.ports);
        if (ports.empty()) return usage("no serial port matches " + o.ports.front());
        for (const std::string& port : ports) {
            if (!portExists(port)) {
                slots[port] = display.add(cradleOf(port).shown);
                report({{"port", port}, {"ok", false}, {"steps", json::array()}, {"seconds", 0.0},
                        {"error", "no such serial port: " + port}});
                display.finished(results.back());
                continue;
            }
            startWorker(port);
        }
    }
    // A parent program's interruptions, as bytes on standard input: read
    // once the first workers are forked (a watch forks later ones while
    // the reading thread waits, holding nothing).
    if (o.stopOnInput) {
        try {
            countInterruptionsFromInput();
        } catch (const std::exception& e) {
            std::cerr << "scanlink: cannot read standard input: " << e.what() << "\n";
        }
    }

    // Watch: which ports have a worker, and when the ports were last listed.
    std::map<std::string, int> watched;  // port -> the worker that watches it
    std::string noEvents;
    // With no --port a watch takes USB serial adapters alone: never a
    // motherboard UART, and never the system console.
    PortWatcher watcher([&] { return o.ports.empty() ? usbSerialPorts() : expandPorts(o.ports); },
                        o.watch ? openPortEvents(noEvents) : nullptr);
    if (o.watch && !o.quiet) {
        std::string what;
        for (const std::string& p : o.ports) what += (what.empty() ? "" : ", ") + p;
        what = o.ports.empty() ? usbSerialPortsText() + ", not the system console" : "the ports " + what;
        std::fprintf(o.json ? stderr : stdout, "watching %s for scanners; Ctrl-C ends the watch\n", what.c_str());
        std::fflush(o.json ? stderr : stdout);
    }
    int interruptsSeen = 0;
    // --events: the last progress event passed on for each worker.
    std::map<int, Clock::time_point> progressShown;
    auto passEvent = [&](int id, const json& e) {
        if (e.value("e", "") == "progress") {
            const auto now = Clock::now();
            const auto last = progressShown.find(id);
            if (last != progressShown.end() && now - last->second < kEventProgressInterval) return;
            progressShown[id] = now;
        }
        const std::string& port = workerPort[id];
        std::cout << json{{"event", e}, {"port", port}, {"name", cradleOf(port).shown}}.dump() << std::endl;
    };
    auto onLine = [&](int id, const std::string& line) {
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded()) return;
        if (o.json && o.events) passEvent(id, e);
        const size_t slot = slots[workerPort[id]];
        if (e.value("e", "") == "step") workerStep[id] = workerOpen[id] = e.value("step", "");
        if (e.value("e", "") == "step_end") {
            workerOpen.erase(id);
            keep(id, runStepRecord(e));
        }
        if (e.value("e", "") == "model") workerModel[id] = e.value("model", "");
        if (e.value("e", "") == "scratch") workerScratch[id] = pcPath(e.value("path", ""));
        if (e.value("e", "") == "done") {
            workerDone[id] = true;
            e["result"] = named(e["result"]);
            if (o.json) std::cout << e["result"].dump() << std::endl;
            results.push_back(e["result"]);
        }
        display.event(slot, e);
    };
    auto onExit = [&](int id) {
        // A worker stopped at once may leave its own files behind (Windows
        // cannot remove files that are still open): they go now.
        if (const auto scratch = workerScratch.find(id); scratch != workerScratch.end()) {
            std::error_code ec;
            if (!scratch->second.empty()) fs::remove_all(scratch->second, ec);
            workerScratch.erase(scratch);
        }
        const std::string& port = workerPort[id];
        if (const auto w = watched.find(port); w != watched.end() && w->second == id) watched.erase(w);
        // A watch's worker ends without a result whenever its port goes:
        // only one that was in the middle of a step was cut. Any other
        // worker ended without its result by a hard stop or a crash.
        if (o.watch ? !workerOpen.contains(id) : workerDone[id]) return;
        const bool cut = interruptCount() > 0;
        json r = {{"port", port},
                  {"ok", false},
                  {"steps", json::array()},
                  {"seconds", std::chrono::duration<double>(Clock::now() - workerStart[id]).count()}};
        const std::string step = workerStep[id];
        if (!workerModel[id].empty()) r["model"] = workerModel[id];
        r["error"] = cut ? "cut during " + (step.empty() ? std::string("the link") : step)
                         : "the worker process ended without a result";
        if (cut) r["cut_at"] = step;
        // A download cut short has deleted the device's file.
        if (step.rfind("write ", 0) == 0) {
            r["steps"].push_back({{"step", step}, {"result", "cut"}, {"device_file_lost", true}});
            r["error"] = r["error"].get<std::string>() + ": the scanner is left without " + step.substr(6);
        }
        if (const auto open = workerOpen.find(id); open != workerOpen.end()) {
            // The step in progress was cut: its record, as far as it is known.
            HistoryRecord cutStep;
            cutStep.command = "run";
            cutStep.step = open->second;
            cutStep.error = r["error"].get<std::string>();
            cutStep.deviceFileLost = step.rfind("write ", 0) == 0;
            if (cutStep.step.find(' ') != std::string::npos) cutStep.deviceFile = cutStep.step.substr(cutStep.step.find(' ') + 1);
            cutStep.seconds = r["seconds"].get<double>();
            keep(id, std::move(cutStep));
            workerOpen.erase(open);
        }
        r = named(std::move(r));  // shown by its label, as every other result
        report(r);
        display.lost(slots[port], r["error"]);
        display.finished(r);
    };

    while (true) {
        if (o.watch && interruptCount() == 0) {
            const PortWatcher::Changes changes = watcher.poll();
            // A device that went ends its port's watch; the worker finishes
            // what it was doing and a new one watches what comes back.
            for (auto w = watched.begin(); w != watched.end();) {
                const std::string device = portDevicePath(w->first);
                if (std::find(changes.gone.begin(), changes.gone.end(), device) == changes.gone.end()) {
                    ++w;
                    continue;
                }
                pool->interrupt(w->second);
                w = watched.erase(w);
            }
            for (const std::string& port : changes.listed)
                if (!watched.contains(port) && portExists(port)) {
                    watched[port] = nextId;
                    startWorker(port);
                }
        }
        if (!o.watch && pool->running() == 0) break;
        if (o.watch && interruptCount() > 0 && pool->running() == 0) break;
        if (const int now = interruptCount(); now > interruptsSeen) {
            for (; interruptsSeen < now; ++interruptsSeen) pool->interrupt();
            if (mode != RunDisplay::Mode::Off) {
                display.clear();
                std::fprintf(o.json ? stderr : stdout, "%s\n",
                             now == 1 ? "interrupted: the steps in progress finish, nothing more starts "
                                        "(Ctrl-C again stops at once)"
                                      : "stopping at once");
            }
        }
        // A device event ends the wait at once.
        pool->poll(100, onLine, onExit, o.watch ? watcher.eventDescriptor() : -1);
        display.redraw();
    }
    display.clear();

    size_t good = 0;
    json failed = json::array();
    json lost = json::array();
    json cut = json::array();
    for (const json& r : results) {
        if (r.value("ok", false))
            ++good;
        else
            failed.push_back(r.value("port", ""));
        if (r.contains("cut_at")) cut.push_back({{"port", r.value("port", "")}, {"step", r["cut_at"]}});
        if (r.contains("steps"))
            for (const json& st : r["steps"])
                if (st.value("device_file_lost", false))
                    lost.push_back({{"port", r.value("port", "")}, {"step", st.value("step", "")}});
    }
    // A watch ends with Ctrl-C by design; a run that was cut did not succeed.
    const bool allOk = failed.empty() && (o.watch || (!results.empty() && interruptCount() == 0));
    if (o.json) {
        json summary = {{"summary", true},
                        {"ok", allOk},
                        {"scanners", results.size()},
                        {"succeeded", good},
                        {"failed", failed},
                        {"seconds", std::chrono::duration<double>(Clock::now() - start).count()}};
        if (!lost.empty()) summary["device_files_lost"] = lost;
        if (!cut.empty()) summary["cut"] = cut;
        if (o.dryRun) summary["dry_run"] = true;
        std::cout << summary.dump() << std::endl;
    } else if (!o.quiet) {
        // In a terminal the table keeps within its width.
        std::cout << "\n" << summaryTable(results, terminalColumns(1));
        if (o.dryRun) std::cout << dryRunPlans(results);
        for (const json& c : cut)
            std::cout << "cut: " << c["port"].get<std::string>() << " at " << c["step"].get<std::string>() << "\n";
    } else {
        for (const json& r : results)
            if (!r.value("ok", false)) std::cerr << resultLine(r) << "\n";
    }
    return allOk ? 0 : 1;
}

}  // namespace scanlink
