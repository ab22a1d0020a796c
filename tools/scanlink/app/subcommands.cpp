#include "app/subcommands.hpp"

#include <chrono>
#include <iostream>

#include "app/exit_code.hpp"
#include "base/clock_value.hpp"
#include "base/errors.hpp"
#include "commands/command_records.hpp"
#include "commands/commands.hpp"
#include "commands/history_command.hpp"
#include "commands/stats_command.hpp"
#include "commands/snapshot.hpp"
#include "commands/udev_rules.hpp"
#include "history/writer.hpp"
#include "run/run.hpp"
#include "stop/stop.hpp"
#include "ui/server.hpp"
#include "ui/station_config.hpp"

namespace scanlink::app {

namespace {

using cli::Values;

// Subcommands that are programs of their own: they take their
// interruptions, say their errors and keep their history themselves. The
// program's own options that they use are handed on.
int runJob(Values& v) {
    RunOptions& o = v.run;
    if (!v.opt.port.empty()) o.ports.insert(o.ports.begin(), v.opt.port);
    o.baud = v.opt.baud;
    o.json = v.opt.json;
    o.quiet = v.opt.quiet;
    o.history = v.history;
    return cmdRun(o);
}

int serveUi(Values& v) {
    UiOptions& o = v.ui;
    if (!v.opt.port.empty()) o.ports.insert(o.ports.begin(), v.opt.port);
    if (!v.uiConfig.empty()) {
        std::string error;
        if (!readUiConfig(v.uiConfig, o, error)) {
            std::cerr << "scanlink: " << error << "\n";
            return exit_code::kUsage;
        }
    }
    o.baud = v.opt.baud;
    o.history = v.history;
    return cmdUi(o);
}

// The filters of the global options (--history, --port, --model,
// --station, --operator, --json) that history and stats read alike.
void takeGlobalFilters(HistoryQuery& q, const Values& v) {
    q.location = v.history.location;
    q.port = v.opt.port;
    q.model = v.opt.model;
    q.station = v.history.station;
    q.operatorName = v.history.operatorName;
    q.json = v.opt.json;
}

int showHistory(Values& v) {
    takeGlobalFilters(v.historyQuery, v);
    return cmdHistory(v.historyQuery);
}

int showStats(Values& v) {
    takeGlobalFilters(v.statsQuery.filters, v);
    return cmdStats(v.statsQuery);
}

void setClock(Host& host, const Values& v) {
    const auto value = parseClock(v.clockValue);
    if (!value) throw UsageError("bad clock value '" + v.clockValue + "' (0 to 4294967295, 0x hex, or now)");
    cmdClockSet(host, *value);
}

// A subcommand: a program of its own (`own`), or a single command on one
// scanner (or none) through a Host (`single`), which the interruptions
// stop (see stop/stop.hpp) when it is `interruptible`.
struct Subcommand {
    const char* name;
    int (*own)(Values&);
    void (*single)(Host&, const Values&);
    bool interruptible;
};

const Subcommand kSubcommands[] = {
    {"ports", nullptr, [](Host& h, const Values& v) { cmdPorts(h, v.portsLabels); }, false},
    {"detect", nullptr, [](Host& h, const Values&) { cmdDetect(h); }, true},
    {"files", nullptr, [](Host& h, const Values& v) { cmdFiles(h, v.filesHeld); }, true},
    {"head", nullptr, [](Host& h, const Values& v) { cmdHead(h, v.index); }, true},
    {"write", nullptr, [](Host& h, const Values& v) { cmdWrite(h, v.index, v.file); }, true},
    {"read", nullptr, [](Host& h, const Values& v) { cmdRead(h, v.index, v.file); }, true},
    {"delete", nullptr, [](Host& h, const Values& v) { cmdDelete(h, v.index); }, true},
    {"clock get", nullptr, [](Host& h, const Values&) { cmdClockGet(h); }, true},
    {"clock set", nullptr, setClock, true},
    {"verify", nullptr, [](Host& h, const Values& v) { cmdVerify(h, v.index, v.file); }, true},
    {"snapshot", nullptr, [](Host& h, const Values& v) { cmdSnapshot(h, v.file); }, true},
    {"demo", nullptr, [](Host& h, const Values&) { cmdDemo(h); }, true},
    {"run", runJob, nullptr, false},
    {"ui", serveUi, nullptr, false},
    {"history", showHistory, nullptr, false},
    {"udev-rules", nullptr, [](Host& h, const Values& v) { cmdUdevRules(h, v.udevRules); }, false},
    {"stats", showStats, nullptr, false},
};

// A single command: its report (with --json), its exit code, and a record
// of each operation on a scanner in the history.
int runSingle(const Subcommand& s, Values& v) {
    const std::string name = s.name;
    // Ctrl-C, SIGTERM, SIGHUP: the step in progress finishes, nothing more
    // starts; a second one stops at once (see stop/stop.hpp).
    if (s.interruptible) stop::catchInterrupts();
    Host host(v.opt, name);
    int code = exit_code::kOk;
    const int64_t startedMs = nowMilliseconds();
    const auto started = std::chrono::steady_clock::now();
    try {
        s.single(host, v);
    } catch (const std::exception&) {
        const exit_code::Ending ending = exit_code::endingOf(std::current_exception(), name);
        std::cerr << "scanlink: " << ending.said << "\n";
        host.report()["error"] = ending.error;
        if (ending.interrupted) host.report()["interrupted"] = true;
        code = ending.code;
    }
    host.report()["ok"] = code == exit_code::kOk;
    // A record of each operation on a scanner: one that reached the port
    // (refusals before anything was sent leave none).
    if (recordedCommand(name) && code != exit_code::kUsage && !host.port().empty()) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        HistoryWriter writer(v.history);
        for (HistoryRecord& record : commandRecords(host, code, startedMs, seconds)) {
            // The server's scratch files are recorded by the names it gives.
            if (!record.pcFile.empty() && !v.recordAs.empty()) record.pcFile = v.recordAs;
            else if (!record.pcFile.empty() && v.recordAsDeviceFile && !record.deviceFile.empty())
                record.pcFile = record.deviceFile;
            writer.append(std::move(record));
        }
    }
    // A name that is no UTF-8 shows with U+FFFD in the report.
    if (v.opt.json) std::cout << host.report().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return code;
}

}  // namespace

int runSubcommand(const std::string& command, Values& values) {
    for (const Subcommand& s : kSubcommands) {
        if (command != s.name) continue;
        return s.own != nullptr ? s.own(values) : runSingle(s, values);
    }
    std::cerr << "scanlink: unknown command '" << command << "'\n";
    return exit_code::kUsage;
}

std::vector<std::string> subcommandNames() {
    std::vector<std::string> names;
    for (const Subcommand& s : kSubcommands) names.emplace_back(s.name);
    return names;
}

}  // namespace scanlink::app
