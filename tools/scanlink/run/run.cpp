/*
 * Carries out the run command, both as the parent and as one of its workers. The parent checks the
 * options, loads the job and labels, resolves the port names and hands over to RunSupervisor,
 * whose result becomes the exit code. A worker loads the same files itself, serves a single port
 * and sends its outcome as event lines through runAsWorker. A run refused before it begins returns
 * 2.
 */
#include "run/run.hpp"

#include <ctime>
#include <iostream>

#include "history/record.hpp"

#include "ports/labels.hpp"
#include "ports/patterns.hpp"
#include "run/events.hpp"
#include "run/job.hpp"
#include "run/pool.hpp"
#include "run/supervisor.hpp"
#include "sys/host.hpp"

namespace scanlink {

using nlohmann::json;

namespace {

// A worker process: exactly one port, and no display.
int runWorker(const RunOptions& o, RunSettings& settings) {
    if (o.ports.size() != 1 || o.ports.front().empty()) {
        std::cerr << "scanlink: a worker takes exactly one --port\n";
        return 2;
    }
    const std::string& port = o.ports.front();
    // The id and time from the options replace those cmdRun has just made, so workers given the
    // same values belong to one run.
    settings.runId = o.runId;
    settings.runTime = static_cast<std::time_t>(o.runTime);
    settings.history = o.history;
    try {
        settings.job = loadJob(pcPath(o.job));
        if (!o.labels.empty()) settings.labels = loadLabels(pcPath(o.labels));
    } catch (const LabelsError& e) {
        // The lambda holds e and port by reference; that works because runAsWorker calls it before
        // returning, still inside this handler.
        return runAsWorker([&](const WorkerPool::Send& send) {
            Result failed;
            failed.port = port;
            failed.steps.emplace();
            failed.error = e.what();
            send(eventJson(event::Done{failed}).dump());
        });
    } catch (const JobError& e) {
        // Said as the port's result, which the parent reports.
        return runAsWorker([&](const WorkerPool::Send& send) {
            Result failed;
            failed.port = port;
            failed.steps.emplace();
            failed.error = e.what();
            send(eventJson(event::Done{failed}).dump());
        });
    }
    return runAsWorker(portWork(settings, port, o.watch));
}

}  // namespace

std::optional<AllowedPorts> allowedPorts(const RunOptions& o) {
    // A USB-only limit without named ports gives an AllowedPorts with an empty list, which is not
    // the same as nullopt, no limit.
    if (o.onlyPorts.empty() && !o.onlyUsbPorts) return std::nullopt;
    return AllowedPorts{o.onlyPorts};
}

std::string notAllowedText(const std::string& port) { return "not a port this run may open: " + port; }

int cmdRun(const RunOptions& o) {
    RunSettings settings;
    settings.baud = o.baud;
    settings.retries = o.retries;
    settings.backoffMs = o.backoffMs;
    settings.dryRun = o.dryRun;
    settings.runId = newUuid();
    settings.runTime = std::time(nullptr);
    settings.history = o.history;
    // A run that cannot begin: its error, and with --json as the summary.
    auto usage = [&](const std::string& text, std::optional<std::vector<std::string>> problems = std::nullopt) {
        std::cerr << "scanlink: " << text << "\n";
        if (o.json) {
            Summary refused;
            refused.error = text;
            refused.problems = std::move(problems);
            std::cout << json(refused).dump() << std::endl;
        }
        return 2;
    };
    if (o.retries < 0 || o.retries > kMaxRetries)
        return usage("--retries must be from 0 to " + std::to_string(kMaxRetries));
    // Branches off here because a worker reports a bad job or labels file as its port's result,
    // not through usage.
    if (o.worker) return runWorker(o, settings);
    try {
        settings.job = loadJob(pcPath(o.job));
    } catch (const JobError& e) {
        return usage(e.what(), e.problems);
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
    // A watch finds its ports as they come.
    std::vector<std::string> ports;
    if (!o.watch) {
        ports = expandPorts(o.ports);
        // Here o.ports cannot be empty, as that was refused above for a run without --watch. With
        // several patterns the message names just the first.
        if (ports.empty()) return usage("no serial port matches " + o.ports.front());
    }
    // This copy must come before the move on the next line, after which labels can no longer be
    // relied on.
    settings.labels = labels;
    RunSupervisor supervisor(o, settings, std::move(labels));
    return supervisor.run(ports);
}

}  // namespace scanlink
