// scanlink's command line: the options of the program and of each
// subcommand, with their help texts, and what a parse leaves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/command_host.hpp"
#include "commands/stats_command.hpp"
#include "commands/udev_rules.hpp"
#include "history/query.hpp"
#include "history/writer.hpp"
#include "run/run.hpp"
#include "ui/server.hpp"

namespace CLI {
class App;
class Option;
}

namespace scanlink::cli {

// Every value the command line sets. Only those of the chosen subcommand
// and the program's own options mean anything.
struct Values {
    Options opt;  // single commands' settings (and --port, --baud, --json... for all)
    HistorySettings history;
    RunOptions run;
    UiOptions ui;
    HistoryQuery historyQuery;
    StatsQuery statsQuery;
    int index = 0;          // head, write, read, delete, verify: INDEX
    std::string file;       // write, read, verify: FILE; snapshot: DIR
    std::string clockValue; // clock set: VALUE
    std::string portsLabels;  // ports --labels
    bool filesHeld = false;   // files --held
    UdevRulesOptions udevRules;
    std::string uiConfig;     // ui --config: a station's file of ui options
    // Hidden, for the server (base/child_flags.hpp).
    std::string recordAs;
    bool recordAsDeviceFile = false;
};

class CommandLine {
public:
    CommandLine();
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Parses the arguments (argv[0] is the program). Returns the exit code
    // when the parse itself ends the program: help and --version printed
    // (0), or a bad command line said on standard error (2, with a JSON
    // object on standard output when --json was among the arguments).
    std::optional<int> parse(int argc, char** argv);

    // The subcommand chosen, as the history and the messages name it: its
    // name, followed by its own subcommand's ("clock get").
    const std::string& command() const { return command_; }
    Values& values() { return values_; }

private:
    std::unique_ptr<CLI::App> app_;
    Values values_;
    CLI::Option* sim_ = nullptr;  // --sim [MODEL]
    std::string simModel_;
    std::string command_;
};

}  // namespace scanlink::cli
