// The command line: each subcommand it accepts is one the table runs, the
// hidden child-process flags are parsed by the names that their callers
// pass, and how each kind of end becomes an exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/exit_code.hpp"
#include "app/subcommands.hpp"
#include "base/child_flags.hpp"
#include "base/errors.hpp"

namespace {

using scanlink::cli::CommandLine;

// Parses `args` (after the program's name); the exit code when the parse
// ends the program.
std::optional<int> parse(CommandLine& line, std::vector<std::string> args) {
    // The name goes in before the pointers are taken below: an insert can move the strings and
    // would leave earlier pointers dangling.
    args.insert(args.begin(), "scanlink");
    std::vector<char*> argv;
    // The pointers lead into this call's own copy of the strings, which is gone when it returns.
    // What a test reads from `line` afterwards must therefore own its text.
    for (std::string& a : args) argv.push_back(a.data());
    // As in main, argv ends with a null that the count leaves out: {"head", "3"} gives a count of
    // 3 and four pointers.
    argv.push_back(nullptr);
    return line.parse(static_cast<int>(args.size()), argv.data());
}

// Compares in both directions: a name that parses but is not in the table fails, and so does a
// table name with no case here. A new subcommand needs a case with the arguments it requires.
TEST(Cli, EverySubcommandIsOneTheTableRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string command;
    };
    // Each case gives a line that parses, and the name expected for it. A nested subcommand
    // reports both words with a space between, so "clock" has two entries.
    const std::vector<Case> cases = {
        {{"ports"}, "ports"},
        {{"detect"}, "detect"},
        {{"files", "--held"}, "files"},
        {{"head", "3"}, "head"},
        {{"write", "0", "a.bin"}, "write"},
        {{"read", "1", "b.bin"}, "read"},
        {{"delete", "2"}, "delete"},
        {{"clock", "get"}, "clock get"},
        {{"clock", "set", "now"}, "clock set"},
        {{"verify", "0", "a.bin"}, "verify"},
        {{"snapshot", "dir"}, "snapshot"},
        {{"demo"}, "demo"},
        {{"run", "job.toml"}, "run"},
        {{"ui"}, "ui"},
        {{"history"}, "history"},
        {{"udev-rules", "--labels", "labels.toml", "--install"}, "udev-rules"},
        {{"stats"}, "stats"},
    };
    std::vector<std::string> parsed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        CommandLine line;
        ASSERT_EQ(parse(line, c.args), std::nullopt);
        EXPECT_EQ(line.command(), c.command);
        parsed.push_back(line.command());
    }
    // Both lists are sorted because only their contents matter, not their order. Duplicates still
    // count, since the vectors must also agree in length.
    std::vector<std::string> table = scanlink::app::subcommandNames();
    std::sort(parsed.begin(), parsed.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(parsed, table);
}

// Program options stand before the subcommand and its positional arguments after it. The index
// arrives as a number, the file name as text.
TEST(Cli, TheArgumentsOfASubcommandLandInItsValues) {
    CommandLine line;
    ASSERT_EQ(parse(line, {"--port", "COM3", "--json", "write", "7", "a.bin"}), std::nullopt);
    const scanlink::cli::Values& v = line.values();
    EXPECT_EQ(v.opt.port, "COM3");
    EXPECT_TRUE(v.opt.json);
    EXPECT_EQ(v.index, 7);
    EXPECT_EQ(v.file, "a.bin");
    EXPECT_FALSE(v.opt.sim);
}

TEST(Cli, StatsTakesItsGroupingFiltersAndLabels) {
    CommandLine line;
    // --model stands before the subcommand and --port after it, among the options of stats itself;
    // both must reach the same program options.
    ASSERT_EQ(parse(line, {"--model", "Q580", "stats", "--by", "day", "--since", "7d", "--until", "2026-12-15",
                           "--sha256", "3f2a", "--labels", "cradles.toml", "--csv", "--port", "COM3"}),
              std::nullopt);
    const scanlink::StatsQuery& q = line.values().statsQuery;
    EXPECT_EQ(q.by, "day");
    // The filters keep the text as typed: "7d" is not turned into a date by the parse, and four
    // digits are enough for --sha256.
    EXPECT_EQ(q.filters.since, "7d");
    EXPECT_EQ(q.filters.until, "2026-12-15");
    EXPECT_EQ(q.filters.sha256, "3f2a");
    EXPECT_EQ(q.labels, "cradles.toml");
    EXPECT_TRUE(q.filters.csv);
    // The program's own --port and --model, given before or after the command.
    EXPECT_EQ(line.values().opt.port, "COM3");
    EXPECT_EQ(line.values().opt.model, "Q580");
    // A fresh object, so that "day" from the parse above cannot hide the default grouping.
    CommandLine plain;
    ASSERT_EQ(parse(plain, {"stats"}), std::nullopt);
    EXPECT_EQ(plain.values().statsQuery.by, "cradle");
}

TEST(Cli, TheEmulatorIsChosenBySimAndByTheDemo) {
    struct Case {
        std::vector<std::string> args;
        std::string model;
    };
    // The model after --sim is optional: in "--sim detect" the next word is still taken as the
    // command and the model falls back to Q580, while "--sim K410 detect" uses K410. The demo
    // turns the emulator on without the flag, and keeps Q580 even when --sim names K410.
    for (const Case& c : {Case{{"--sim", "detect"}, "Q580"}, Case{{"--sim", "K410", "detect"}, "K410"},
                          Case{{"demo"}, "Q580"}, Case{{"--sim", "K410", "demo"}, "Q580"}}) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        CommandLine line;
        ASSERT_EQ(parse(line, c.args), std::nullopt);
        EXPECT_TRUE(line.values().opt.sim);
        EXPECT_EQ(line.values().opt.simModel, c.model);
    }
}

// The flags come from the shared constants, not from literals, so a renamed flag that the parser
// does not follow fails here. Each block parses into its own object and also checks that a related
// value stays unset.
TEST(Cli, TheChildProcessFlagsAreParsedByTheNamesTheirCallersPass) {
    namespace child = scanlink::child;
    {
        CommandLine line;
        ASSERT_EQ(parse(line, {"run", "job.toml", "--port", "COM4", child::kWorker}), std::nullopt);
        EXPECT_TRUE(line.values().run.worker);
        EXPECT_FALSE(line.values().run.events);
    }
    {
        CommandLine line;
        ASSERT_EQ(parse(line, {"--json", "run", "job.toml", child::kEvents, child::kStopOnInput}), std::nullopt);
        EXPECT_TRUE(line.values().run.events);
        EXPECT_TRUE(line.values().run.stopOnInput);
        EXPECT_FALSE(line.values().run.worker);
    }
    {
        // Joined to its option, a name that looks like a flag stays a value.
        CommandLine line;
        // These flags belong to the program and stand before the subcommand, unlike those of run
        // above, which follow it.
        ASSERT_EQ(parse(line, {child::kProgressJson, std::string(child::kRecordAs) + "=--help", "write", "0", "x"}),
                  std::nullopt);
        EXPECT_TRUE(line.values().opt.progressJson);
        EXPECT_EQ(line.values().recordAs, "--help");
        EXPECT_FALSE(line.values().recordAsDeviceFile);
    }
    {
        CommandLine line;
        // This flag takes no value, so the "read" after it is still the command.
        ASSERT_EQ(parse(line, {child::kRecordAsDeviceFile, "read", "0", "x"}), std::nullopt);
        EXPECT_TRUE(line.values().recordAsDeviceFile);
        EXPECT_EQ(line.values().recordAs, "");
    }
}

TEST(Cli, ABadCommandLineEndsTheProgramWithTheUsageCode) {
    // In order: no command, an unknown one, a missing index, a group without its subcommand, an
    // index that is no number, and a flag that detect does not have.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"bogus"}, {"head"}, {"clock"}, {"write", "x", "a.bin"}, {"detect", "--worker"}}) {
        // front() on an empty vector is undefined, so the case without arguments needs a label of
        // its own.
        SCOPED_TRACE(args.empty() ? "(nothing)" : args.front());
        CommandLine line;
        EXPECT_EQ(parse(line, args), scanlink::exit_code::kUsage);
    }
}

// A password on the command line is refused in a URL (in any case) and
// in a connection string alike; without one both are taken.
TEST(Cli, AHistoryWithAPasswordIsRefusedInAUrlAndInAConnectionString) {
    // The capitals appear both with and without a password, which shows that the password decides
    // and not the spelling of the scheme. A user name alone is accepted in both forms, and so is a
    // file path.
    const std::pair<std::string, bool> cases[] = {
        {"postgresql://u:pw@db/factory", false},
        {"POSTGRESQL://u:pw@db/factory", false},
        {"host=db password=x dbname=factory", false},
        {"POSTGRESQL://u@db/factory", true},
        {"host=db user=u dbname=factory", true},
        {"/srv/line1.sqlite3", true},
    };
    for (const auto& [where, taken] : cases) {
        SCOPED_TRACE(where);
        CommandLine line;
        const std::optional<int> code = parse(line, {"--history", where, "history"});
        if (taken) {
            EXPECT_EQ(code, std::nullopt);
            // The location is kept exactly as given, with the capitals of its scheme.
            EXPECT_EQ(line.values().history.location, where);
        } else {
            EXPECT_EQ(code, scanlink::exit_code::kUsage);
        }
    }
}

// Station and operator join the location in `history`, whereas --print-schema lands in the
// separate `historyQuery`.
TEST(Cli, HistoryTakesTheStationTheOperatorAndPrintSchema) {
    CommandLine line;
    ASSERT_EQ(parse(line, {"history", "--station", "line-2", "--operator", "ana", "--print-schema"}), std::nullopt);
    EXPECT_EQ(line.values().history.station, "line-2");
    EXPECT_EQ(line.values().history.operatorName, "ana");
    EXPECT_TRUE(line.values().historyQuery.printSchema);
}

TEST(ExitCode, EachKindOfEndHasItsCodeAndWords) {
    struct Case {
        // An exception_ptr keeps the type of the error it holds, so one table can carry unrelated
        // error classes to endingOf.
        std::exception_ptr error;
        int code;
        std::string said;
        bool interrupted;
    };
    // The program's own error types are reported in their own words. Any other exception, like the
    // runtime_error here, gets the command's name in front: "disk full" becomes "write: disk
    // full". The codes are plain numbers, so changing one in the program fails this test.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(scanlink::UsageError("bad index")), 2, "bad index", false},
        {std::make_exception_ptr(scanlink::Failure("no answer")), 1, "no answer", false},
        {std::make_exception_ptr(scanlink::Interrupted("interrupted before x")), 130, "interrupted before x", true},
        {std::make_exception_ptr(std::runtime_error("disk full")), 1, "write: disk full", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const scanlink::exit_code::Ending e = scanlink::exit_code::endingOf(c.error, "write");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.said, c.said);
        EXPECT_EQ(e.interrupted, c.interrupted);
        // The report's error never carries the command's name.
        EXPECT_EQ(e.error.find("write: "), std::string::npos);
    }
}

}  // namespace
