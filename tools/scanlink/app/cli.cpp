/*
 * Turns the argument list into filled-in values and the name of one command; running the command
 * is left to the caller. The constructor declares the whole grammar in CLI11 and ties each option
 * to a field of values_ or to simModel_, so parsing writes straight into them. parse() then runs
 * CLI11 once, answers help, version and bad input itself with an exit code, and otherwise settles
 * the emulator settings and command_. The values mean something only after parse() has returned
 * nullopt.
 */
#include "app/cli.hpp"

#include <iostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/child_flags.hpp"
#include "device/libs.hpp"
#include "history/stats.hpp"
#include "history/store.hpp"
#include "sys/host.hpp"

namespace scanlink::cli {

// CLI11 keeps references to the fields bound here and writes to them during parse(), so this
// object must stay at its address from construction until parsing is over. Defaults shown by
// capture_default_str() are read from the fields at this moment; a field changed later would not
// alter the help text.
CommandLine::CommandLine() : app_(std::make_unique<CLI::App>("scanlink: download, upload and manage files on K410 and Q580 scanners")) {
    CLI::App& app = *app_;
    Values& v = values_;
    // Exactly one command per call. Commands can therefore share fields: v.index serves head,
    // write, read, delete and verify, and v.file also takes snapshot's folder. parse() relies on
    // this too when it takes the first chosen command without checking for none.
    app.require_subcommand(1);
    app.add_option("--port", v.opt.port, "serial port (a path, a name under /dev, or COMn)");
    app.add_option("--baud", v.opt.baud, "baud rate")->capture_default_str();
    app.add_option("--model", v.opt.model, "scanner model, K410 or Q580 (default: detect)");
    app.add_flag("--ex-type", v.opt.exType, "let a program with another match code replace the device's program");
    app.add_flag("--json", v.opt.json, "print one JSON object per command on standard output");
    app.add_flag("--trace", v.opt.trace, "print every frame on standard error (the link code masked)");
    app.add_flag("-q,--quiet", v.opt.quiet, "print nothing but errors");
    // The model may be left out, so the option's presence and its value are separate facts: `--sim
    // K410 detect` stores K410, while `--sim detect` leaves simModel_ empty because detect is
    // recognised as a command. The option pointer is kept so that parse() can ask whether it was
    // given at all.
    sim_ = app.add_option("--sim", simModel_, "run against a built-in emulator of MODEL (default Q580)")
            ->expected(0, 1)
            ->type_name("[MODEL]");
    app.add_option("--store", v.opt.store, "folder of the built-in emulator's files (default: a temporary one)");
    // The check runs while parsing. An empty string from it accepts the value; other text becomes
    // a parse error, so a refused location ends in exit code 2 before a command is chosen to run.
    app.add_option("--history", v.history.location,
                   "where the history is kept: a SQLite file, or postgresql://... or \"host=... dbname=...\" "
                   "(default: the user's data folder)")
        ->check([](const std::string& where) { return centralHistoryPasswordRefusal(where); });
    app.add_flag("--no-history", v.history.off, "keep no record of this command's operations");
    app.add_option("--operator", v.history.operatorName, "the operator's name in the history (default: the login name); for history: that operator's records only");
    app.add_option("--station", v.history.station, "the station's name in the history (default: the host name); for history: that station's records only");
    // The function runs only when --version is given, so the libraries are not asked for their
    // versions on other calls.
    app.set_version_flag("--version", [] {
        std::string text = std::string("scanlink ") + SCAN_VERSION + "\n" + libraryVersions(programDir());
        // The first line and its line end are in the text whatever libraryVersions() returns, so
        // there is always a character to remove.
        text.pop_back();  // CLI11 ends the text with its own line end
        return text;
    }, "print the versions of scanlink and of the libraries it loads, and exit");

    auto* ports = app.add_subcommand("ports", "list the serial ports present");
    ports->add_option("--labels", v.portsLabels,
                      "a TOML file naming cradles (as run's): each labelled port is shown with its label");
    app.add_subcommand("detect", "find out which model answers on the port");
    auto* files = app.add_subcommand("files", "show the model's device file table");
    files->add_flag("--held", v.filesHeld, "also ask the scanner which of the files it holds (length, head)");
    auto* head = app.add_subcommand("head", "show the file head the model builds, in hex");
    head->add_option("INDEX", v.index, "file index")->required();
    auto* write = app.add_subcommand("write", "download a PC file into a device file");
    // Positional values are filled in the order they are declared: in `write 1 a.bin`, 1 is INDEX
    // and a.bin is FILE. Swapping the two declarations would swap the command's arguments.
    write->add_option("INDEX", v.index, "file index")->required();
    write->add_option("FILE", v.file, "PC file")->required();
    auto* read = app.add_subcommand("read", "upload a device file into a PC file");
    read->add_option("INDEX", v.index, "file index")->required();
    read->add_option("FILE", v.file, "PC file")->required();
    auto* del = app.add_subcommand("delete", "delete a device file");
    del->add_option("INDEX", v.index, "file index")->required();
    auto* clock = app.add_subcommand("clock", "read or set the device clock (Q580)");
    // clock alone is an error; get or set must follow.
    clock->require_subcommand(1);
    auto* clockGet = clock->add_subcommand("get", "read the clock");
    auto* clockSet = clock->add_subcommand("set", "set the clock");
    clockSet->add_option("VALUE", v.clockValue, "32-bit value (decimal or 0x hex), or now")->required();
    auto* verify = app.add_subcommand("verify", "download, upload back and compare");
    verify->add_option("INDEX", v.index, "file index")->required();
    verify->add_option("FILE", v.file, "PC file")->required();
    auto* snapshot = app.add_subcommand("snapshot", "read every file of the scanner into a new folder, with a job file that writes them back");
    snapshot->add_option("DIR", v.file, "new or empty folder")->required();
    app.add_subcommand("demo", "run every job against the built-in emulators");
    auto* run = app.add_subcommand("run", "run a job file on one or many scanners at once");
    run->add_option("JOB", v.run.job, "job file (TOML)")->required();
    // Separate from the global --port: `run job.toml --port COM3` fills v.run.ports, but `--port
    // COM3 run job.toml` fills v.opt.port. The command's own option is matched before the search
    // falls through to the global ones. The ui command has the same split.
    run->add_option("--port", v.run.ports, "serial port or pattern such as '/dev/ttyUSB*' (repeatable)");
    run->add_option("--retries", v.run.retries, "tries after a failed step, with back-off and re-link")
        ->capture_default_str();
    run->add_flag("--dry-run", v.run.dryRun, "check the job, link and read each scanner, change nothing");
    run->add_flag("--watch", v.run.watch, "run the job on every scanner that appears, until Ctrl-C");
    const std::string labelsHelp = "a TOML file naming cradles: USB port path, by-path name or serial number = \"label\"";
    run->add_option("--labels", v.run.labels, labelsHelp);
    auto* ui = app.add_subcommand("ui", "serve the configuration pages in the browser, for one scanner and for a station");
    ui->add_option("--port", v.ui.ports, "a port or pattern the pages offer (repeatable; default: the USB serial adapters present)");
    ui->add_option("--jobs", v.ui.jobs, "the folder of job files for the station page (one job alone locks the station to it)");
    ui->add_option("--listen", v.ui.listen, "ADDRESS:PORT to listen on (default: the loopback address, a free port)");
    ui->add_flag("--no-browser", v.ui.noBrowser, "do not open the browser; print the address only");
    ui->add_option("--labels", v.ui.labels, labelsHelp);
    ui->add_option("--token-file", v.ui.tokenFile,
                   "write the session token to FILE (mode 0640) and print the address without it");
    ui->add_option("--metrics-token-file", v.ui.metricsTokenFile,
                   "serve GET /metrics (Prometheus text) to a scraper that sends the token in FILE's first line "
                   "as Authorization: Bearer (FILE must not be readable by every user)");
    // Parsing only stores this option's value, apart from v.ui. The TOML file is not read here, so
    // its options have to be merged in after parse().
    ui->add_option("--config", v.uiConfig,
                   "a TOML file of these options for a station (listen, jobs, ports, labels, token_file); "
                   "the command line's own win");
    ui->add_flag("--demo", v.ui.demo, "the pages on emulators (two Q580s, a K410, a Q580 with a faulty cradle) and example jobs, all removed again at the end");
    auto* udev = app.add_subcommand("udev-rules", "print the udev rules of a Linux station: access to the USB serial "
                                                  "adapters, and /dev/scanlink/<label> for each labelled cradle");
    udev->add_option("--labels", v.udevRules.labels, labelsHelp);
    udev->add_flag("--install", v.udevRules.install, "write them into the rules folder and have udev apply them now");
    udev->add_option("--rules-dir", v.udevRules.rulesDir, "the folder --install writes to")->capture_default_str();
    auto* hist = app.add_subcommand("history", "show the record of operations, newest first");
    hist->add_option("--since", v.historyQuery.since, "from DATE on (2026-12-15, 2026-12-15T14:30, 7d ago: 7d)");
    hist->add_option("--until", v.historyQuery.until, "before DATE (a day alone: to its end)");
    hist->add_option("--file", v.historyQuery.file, "a device file or PC file name");
    hist->add_option("--sha256", v.historyQuery.sha256, "the PC file's SHA-256 (or its first digits)");
    hist->add_flag("--failed", v.historyQuery.failed, "failed operations only");
    hist->add_option("--limit", v.historyQuery.limit, "at most N records");
    hist->add_flag("--csv", v.historyQuery.csv, "CSV for spreadsheets");
    hist->add_flag("--print-schema", v.historyQuery.printSchema,
                   "print the SQL that makes the central history's tables (for its administrator), and exit");
    auto* stats = app.add_subcommand("stats", "sum up the history per cradle, port, model, ...; flag cradles that fail often");
    // The help takes its list of groupings from statsByWords(), so it follows that function
    // without an edit here.
    stats->add_option("--by", v.statsQuery.by, "group by " + statsByWords())->capture_default_str();
    stats->add_option("--since", v.statsQuery.filters.since, "from DATE on (as history's)");
    stats->add_option("--until", v.statsQuery.filters.until, "before DATE (a day alone: to its end)");
    stats->add_option("--sha256", v.statsQuery.filters.sha256, "the PC file's SHA-256 (or its first digits)");
    stats->add_option("--labels", v.statsQuery.labels,
                      "a TOML file naming cradles (as run's): by-path name, by-id name or port = \"label\"");
    stats->add_flag("--csv", v.statsQuery.filters.csv, "CSV for spreadsheets");
    // The hidden flags by which scanlink drives scanlink (no help entries;
    // base/child_flags.hpp says who passes each and what it does).
    run->add_flag(child::kWorker, v.run.worker)->group("");
    // Declared on the program and not on run, so that any command accepts it, as with the two
    // record flags below.
    app.add_flag(child::kProgressJson, v.opt.progressJson)->group("");
    run->add_flag(child::kEvents, v.run.events)->group("");
    run->add_flag(child::kStopOnInput, v.run.stopOnInput)->group("");
    run->add_option(child::kOnlyPort, v.run.onlyPorts)->group("");
    run->add_flag(child::kOnlyUsbPorts, v.run.onlyUsbPorts)->group("");
    run->add_option(child::kRunId, v.run.runId)->group("");
    run->add_option(child::kRunTime, v.run.runTime)->group("");
    app.add_option(child::kRecordAs, v.recordAs)->group("");
    app.add_flag(child::kRecordAsDeviceFile, v.recordAsDeviceFile)->group("");
    // Lets global options stand after the command, as in `detect --json`. The empty filter returns
    // every declared command; without an argument the call would return only parsed ones, none at
    // this point. A command added below this loop would miss the setting.
    for (CLI::App* sub : app.get_subcommands({})) sub->fallthrough();
    // The loop reaches only the first level, so clock's own commands need it separately. In `clock
    // get --json` the flag passes from get to clock and from there to the program.
    clockGet->fallthrough();
    clockSet->fallthrough();
}

// Defined here, where CLI::App is a complete type, as the deleter of app_ needs.
CommandLine::~CommandLine() = default;

// Returns the exit code when the program should end now, or nullopt when the command should run:
// `--version` gives 0, an unknown command 2.
std::optional<int> CommandLine::parse(int argc, char** argv) {
    CLI::App& app = *app_;
    Values& v = values_;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests also arrive as exceptions derived from ParseError. Their
        // handlers must come before the general one, or asking for help would be reported as an
        // error with code 2.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const auto rest = app.remaining();
        // With an unknown word, CLI11 complains only that a command is required, so the word
        // itself is named here. Once a command has been recognised, as in `write 1` without FILE,
        // CLI11's own message is the useful one.
        if (app.get_subcommands().empty() && !rest.empty())
            std::cerr << "scanlink: unknown command '" << rest.front()
                      << "' (ports, detect, files, head, write, read, delete, clock, verify, snapshot, run, ui, history, stats, demo, udev-rules)\n";
        else
            std::cerr << "scanlink: " << e.what() << "\n";
        // Messages for people go to standard error, leaving standard output to the JSON object.
        // The loop searches argv because a failed parse may not have stored v.opt.json. Bytes in
        // the message that are not valid UTF-8 are replaced, since dump() would otherwise throw on
        // them.
        std::cerr << "(see scanlink --help)\n";
        // Scripts that asked for JSON get their object in this case too.
        for (int i = 1; i < argc; ++i)
            if (std::string_view(argv[i]) == "--json")
                std::cout << nlohmann::json{{"ok", false}, {"error", e.what()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return 2;
    }
    if (sim_->count() > 0) {
        v.opt.sim = true;
        // A bare --sim leaves the model already in v.opt.simModel in place.
        if (!simModel_.empty()) v.opt.simModel = simModel_;
    }
    const CLI::App* chosen = app.get_subcommands().front();
    command_ = chosen->get_name();
    // A nested command gives a two-word name, such as "clock get"; the others keep one word.
    if (const auto own = chosen->get_subcommands(); !own.empty()) command_ += " " + own.front()->get_name();
    // The demo runs against the built-in emulators.
    if (command_ == "demo") {
        // Set after --sim has been handled, so demo starts from Q580 even in `--sim K410 demo`.
        v.opt.sim = true;
        v.opt.simModel = "Q580";
    }
    return std::nullopt;
}

}  // namespace scanlink::cli
