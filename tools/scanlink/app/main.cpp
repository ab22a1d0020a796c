// scanlink: the command-line host of the two scanner libraries.
//
//   scanlink --port /dev/ttyUSB0 detect
//   scanlink --sim Q580 write 0 program.bin
//   scanlink demo

#include <chrono>
#include <cwchar>
#include <iostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/clock_value.hpp"
#include "base/errors.hpp"
#include "commands/command_records.hpp"
#include "commands/commands.hpp"
#include "commands/history_command.hpp"
#include "commands/snapshot.hpp"
#include "history/writer.hpp"
#include "run/run.hpp"
#include "stop/stop.hpp"
#include "ui/server.hpp"

using namespace scanlink;

namespace {
int run(int argc, char** argv);
}

#ifdef _WIN32
#include <vector>

#include "text.hpp"

// The arguments as the system holds them (UTF-16), never through the ANSI
// code page: each in a byte form that gives it back unit for unit.
int wmain(int argc, wchar_t** wargv) {
    // Started by a stopped scanlink to finish its stop (see stop.hpp).
    if (argc >= 2 && std::wcscmp(wargv[1], L"--finish-stop") == 0)
        return stop::finishStop(std::vector<std::wstring>(wargv + 2, wargv + argc));
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(scan::utf16ToBytes(std::u16string(wargv[i], wargv[i] + std::wcslen(wargv[i]))));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif

namespace {
int run(int argc, char** argv) {
    CLI::App app{"scanlink: download, upload and manage files on K410 and Q580 scanners"};
    app.require_subcommand(1);
    Options opt;
    std::string simModel;
    app.add_option("--port", opt.port, "serial port (a path, a name under /dev, or COMn)");
    app.add_option("--baud", opt.baud, "baud rate")->capture_default_str();
    app.add_option("--model", opt.model, "scanner model, K410 or Q580 (default: detect)");
    app.add_flag("--ex-type", opt.exType, "let a program with another match code replace the device's program");
    app.add_flag("--json", opt.json, "print one JSON object per command on standard output");
    app.add_flag("--trace", opt.trace, "print every frame on standard error (the link code masked)");
    app.add_flag("-q,--quiet", opt.quiet, "print nothing but errors");
    CLI::Option* simOpt =
        app.add_option("--sim", simModel, "run against a built-in emulator of MODEL (default Q580)")
            ->expected(0, 1)
            ->type_name("[MODEL]");
    app.add_option("--store", opt.store, "folder of the built-in emulator's files (default: a temporary one)");
    HistorySettings history;
    app.add_option("--history", history.location,
                   "where the history is kept: a SQLite file, or postgresql://... (default: the user's data folder)")
        ->check([](const std::string& where) {
            return centralHistoryHasPassword(where)
                       ? std::string("the history's URL carries a password, which every user of this machine can "
                                     "read on the command line: put it in ~/.pgpass (or PGPASSFILE, PGPASSWORD)")
                       : std::string();
        });
    app.add_flag("--no-history", history.off, "keep no record of this command's operations");
    app.add_option("--operator", history.operatorName, "the operator's name in the history (default: the login name)");
    app.add_option("--station", history.station, "the station's name in the history (default: the host name)");
    app.set_version_flag("--version", [] {
        std::string text = std::string("scanlink ") + SCAN_VERSION + "\n" + libraryVersions(programDir());
        text.pop_back();  // CLI11 ends the text with its own line end
        return text;
    }, "print the versions of scanlink and of the libraries it loads, and exit");

    int index = 0;
    std::string file;
    std::string clockValue;
    auto* ports = app.add_subcommand("ports", "list the serial ports present");
    std::string portsLabels;
    ports->add_option("--labels", portsLabels,
                      "a TOML file naming cradles (as run's): each labelled port is shown with its label");
    auto* detect = app.add_subcommand("detect", "find out which model answers on the port");
    auto* files = app.add_subcommand("files", "show the model's device file table");
    bool filesHeld = false;
    files->add_flag("--held", filesHeld, "also ask the scanner which of the files it holds (length, head)");
    auto* head = app.add_subcommand("head", "show the file head the model builds, in hex");
    head->add_option("INDEX", index, "file index")->required();
    auto* write = app.add_subcommand("write", "download a PC file into a device file");
    write->add_option("INDEX", index, "file index")->required();
    write->add_option("FILE", file, "PC file")->required();
    auto* read = app.add_subcommand("read", "upload a device file into a PC file");
    read->add_option("INDEX", index, "file index")->required();
    read->add_option("FILE", file, "PC file")->required();
    auto* del = app.add_subcommand("delete", "delete a device file");
    del->add_option("INDEX", index, "file index")->required();
    auto* clock = app.add_subcommand("clock", "read or set the device clock (Q580)");
    clock->require_subcommand(1);
    auto* clockGet = clock->add_subcommand("get", "read the clock");
    auto* clockSet = clock->add_subcommand("set", "set the clock");
    clockSet->add_option("VALUE", clockValue, "32-bit value (decimal or 0x hex), or now")->required();
    auto* verify = app.add_subcommand("verify", "download, upload back and compare");
    verify->add_option("INDEX", index, "file index")->required();
    verify->add_option("FILE", file, "PC file")->required();
    auto* snapshot = app.add_subcommand("snapshot", "read every file of the scanner into a new folder, with a job file that writes them back");
    snapshot->add_option("DIR", file, "new or empty folder")->required();
    auto* demo = app.add_subcommand("demo", "run every job against the built-in emulators");
    RunOptions runOpt;
    auto* run = app.add_subcommand("run", "run a job file on one or many scanners at once");
    run->add_option("JOB", runOpt.job, "job file (TOML)")->required();
    run->add_option("--port", runOpt.ports, "serial port or pattern such as '/dev/ttyUSB*' (repeatable)");
    run->add_option("--retries", runOpt.retries, "tries after a failed step, with back-off and re-link")
        ->capture_default_str();
    run->add_flag("--dry-run", runOpt.dryRun, "check the job, link and read each scanner, change nothing");
    run->add_flag("--watch", runOpt.watch, "run the job on every scanner that appears, until Ctrl-C");
    const std::string labelsHelp = "a TOML file naming cradles: USB port path, by-path name or serial number = \"label\"";
    run->add_option("--labels", runOpt.labels, labelsHelp);
    UiOptions uiOpt;
    auto* ui = app.add_subcommand("ui", "serve the configuration pages in the browser, for one scanner and for a station");
    ui->add_option("--port", uiOpt.ports, "a port or pattern the pages offer (repeatable; default: every port present)");
    ui->add_option("--jobs", uiOpt.jobs, "the folder of job files for the station page (one job alone locks the station to it)");
    ui->add_option("--listen", uiOpt.listen, "ADDRESS:PORT to listen on (default: the loopback address, a free port)");
    ui->add_flag("--no-browser", uiOpt.noBrowser, "do not open the browser; print the address only");
    ui->add_option("--labels", uiOpt.labels, labelsHelp);
    HistoryQuery historyQuery;
    auto* hist = app.add_subcommand("history", "show the record of operations, newest first");
    hist->add_option("--since", historyQuery.since, "from DATE on (2026-12-15, 2026-12-15T14:30, 7d ago: 7d)");
    hist->add_option("--until", historyQuery.until, "before DATE (a day alone: to its end)");
    hist->add_option("--file", historyQuery.file, "a device file or PC file name");
    hist->add_option("--sha256", historyQuery.sha256, "the PC file's SHA-256 (or its first digits)");
    hist->add_flag("--failed", historyQuery.failed, "failed operations only");
    hist->add_option("--limit", historyQuery.limit, "at most N records");
    hist->add_flag("--csv", historyQuery.csv, "CSV for spreadsheets");
    // Internal: one port's worker process, started by a run (no help entry).
    run->add_flag("--worker", runOpt.worker)->group("");
    // For a program that drives scanlink (no help entries): a transfer's
    // progress as JSON lines on standard output; a run's events as JSON
    // lines, and its interruptions as bytes on standard input.
    app.add_flag("--progress-json", opt.progressJson)->group("");
    run->add_flag("--events", runOpt.events)->group("");
    run->add_flag("--stop-on-input", runOpt.stopOnInput)->group("");
    // For scanlink ui, whose transfers go through scratch files (no help
    // entries): the history records NAME, or the device file's name, as the
    // PC file; its size and SHA-256 stay those of the bytes sent or read.
    std::string recordAs;
    bool recordAsDeviceFile = false;
    app.add_option("--record-as", recordAs)->group("");
    app.add_flag("--record-as-device-file", recordAsDeviceFile)->group("");
    for (CLI::App* sub : app.get_subcommands({})) sub->fallthrough();
    clockGet->fallthrough();
    clockSet->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const auto rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty())
            std::cerr << "scanlink: unknown command '" << rest.front()
                      << "' (ports, detect, files, head, write, read, delete, clock, verify, snapshot, run, ui, history, demo)\n";
        else
            std::cerr << "scanlink: " << e.what() << "\n";
        std::cerr << "(see scanlink --help)\n";
        // Scripts that asked for JSON get their object in this case too.
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--json")
                std::cout << nlohmann::json{{"ok", false}, {"error", e.what()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return 2;
    }
    if (simOpt->count() > 0) {
        opt.sim = true;
        if (!simModel.empty()) opt.simModel = simModel;
    }
    if (demo->parsed()) {
        opt.sim = true;
        opt.simModel = "Q580";
    }

    CLI::App* chosen = app.get_subcommands().front();
    if (chosen == run) {
        if (!opt.port.empty()) runOpt.ports.insert(runOpt.ports.begin(), opt.port);
        runOpt.baud = opt.baud;
        runOpt.json = opt.json;
        runOpt.quiet = opt.quiet;
        runOpt.history = history;
        return cmdRun(runOpt);
    }
    if (chosen == ui) {
        if (!opt.port.empty()) uiOpt.ports.insert(uiOpt.ports.begin(), opt.port);
        uiOpt.baud = opt.baud;
        uiOpt.history = history;
        return cmdUi(uiOpt);
    }
    if (chosen == hist) {
        historyQuery.location = history.location;
        historyQuery.port = opt.port;
        historyQuery.model = opt.model;
        historyQuery.json = opt.json;
        return cmdHistory(historyQuery);
    }
    std::string name = chosen->get_name();
    if (chosen == clock) name = clockGet->parsed() ? "clock get" : "clock set";
    // Ctrl-C, SIGTERM, SIGHUP: the step in progress finishes, nothing more
    // starts; a second one stops at once (see stop.hpp).
    if (chosen != ports) stop::catchInterrupts();
    Host host(opt, name);
    int code = 0;
    const int64_t startedMs = nowMilliseconds();
    const auto started = std::chrono::steady_clock::now();
    try {
        if (chosen == ports) cmdPorts(host, portsLabels);
        else if (chosen == detect) cmdDetect(host);
        else if (chosen == files) cmdFiles(host, filesHeld);
        else if (chosen == head) cmdHead(host, index);
        else if (chosen == write) cmdWrite(host, index, file);
        else if (chosen == read) cmdRead(host, index, file);
        else if (chosen == del) cmdDelete(host, index);
        else if (chosen == verify) cmdVerify(host, index, file);
        else if (chosen == snapshot) cmdSnapshot(host, file);
        else if (chosen == demo) cmdDemo(host);
        else if (clockGet->parsed()) cmdClockGet(host);
        else {
            const auto value = parseClock(clockValue);
            if (!value) throw UsageError("bad clock value '" + clockValue + "' (0 to 4294967295, 0x hex, or now)");
            cmdClockSet(host, *value);
        }
    } catch (const UsageError& e) {
        std::cerr << "scanlink: " << e.what() << "\n";
        host.report()["error"] = e.what();
        code = 2;
    } catch (const Interrupted& e) {
        std::cerr << "scanlink: " << e.what() << "\n";
        host.report()["error"] = e.what();
        host.report()["interrupted"] = true;
        code = 130;
    } catch (const Failure& e) {
        std::cerr << "scanlink: " << e.what() << "\n";
        host.report()["error"] = e.what();
        code = 1;
    } catch (const std::exception& e) {
        std::cerr << "scanlink: " << name << ": " << e.what() << "\n";
        host.report()["error"] = e.what();
        code = 1;
    }
    host.report()["ok"] = code == 0;
    // A record of each operation on a scanner: one that reached the port
    // (refusals before anything was sent leave none).
    if (recordedCommand(name) && code != 2 && !host.port().empty()) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        HistoryWriter writer(history);
        for (HistoryRecord& record : commandRecords(host, code, startedMs, seconds)) {
            if (!record.pcFile.empty() && !recordAs.empty()) record.pcFile = recordAs;
            else if (!record.pcFile.empty() && recordAsDeviceFile && !record.deviceFile.empty())
                record.pcFile = record.deviceFile;
            writer.append(std::move(record));
        }
    }
    // A name that is no UTF-8 shows with U+FFFD in the report.
    if (opt.json) std::cout << host.report().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return code;
}
}  // namespace
