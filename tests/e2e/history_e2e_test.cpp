// The history as users meet it: the records that the single commands and
// the steps of a run leave, read back with `scanlink history`; a store that
// cannot be written; and the parent of a run killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "history/sqlite.hpp"
#include "sys/host.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Emulator;
using e2e::Outcome;
using nlohmann::json;

class History : public e2e::ScanlinkCli {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        fs::create_directories(tmp_ / "jobs");
        e2e::writeBytes(tmp_ / "prog.bin", e2e::programFile(9000, 0x0015, 1));
        e2e::writeBytes(tmp_ / "t.dat", e2e::pattern(1500, 2));
        e2e::writeBytes(tmp_ / "u.dat", e2e::pattern(700, 3));
    }
    std::string db() const { return path("h.sqlite3"); }
    // A single command on the built-in emulator whose files stay in tmp/store.
    Outcome sim(std::vector<std::string> args, const std::string& history = "") {
        std::vector<std::string> all = {"--sim", "Q580", "--store", path("store"), "--history",
                                        history.empty() ? db() : history, "--operator", "ana"};
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }
    // Every record, newest first, through `scanlink history --json`.
    json records(std::vector<std::string> filters = {}) {
        std::vector<std::string> args = {"history", "--history", db(), "--json"};
        args.insert(args.end(), filters.begin(), filters.end());
        const Outcome o = run(args);
        EXPECT_EQ(o.code, 0) << o.err;
        const json j = json::parse(o.out, nullptr, false);
        if (j.is_discarded() || !j.contains("records")) {
            ADD_FAILURE() << o.out << o.err;
            return json::array();
        }
        return j["records"];
    }
    std::string job(const std::string& text) {
        const fs::path p = tmp_ / "jobs" / "job.toml";
        e2e::writeBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
        return p.string();
    }
    Emulator& emulator(const std::string& name, std::vector<std::string> extra = {}) {
        emulators_.push_back(std::make_unique<Emulator>("Q580", tmp_ / (name + "-store"), tmp_ / name, extra,
                                                        tmp_ / (name + ".log")));
        EXPECT_TRUE(emulators_.back()->ready());
        return *emulators_.back();
    }
    std::vector<std::unique_ptr<Emulator>> emulators_;
};

// write, read, delete, clock set, verify: one record each, with what the
// history promises; a command refused before anything was sent leaves none.
TEST_F(History, EachSingleCommandLeavesOneRecord) {
    ASSERT_EQ(sim({"write", "0", path("prog.bin")}).code, 0);
    ASSERT_EQ(sim({"write", "1", path("t.dat")}).code, 0);
    ASSERT_EQ(sim({"read", "1", path("back.dat")}).code, 0);
    ASSERT_EQ(sim({"verify", "2", path("u.dat")}).code, 0);
    ASSERT_EQ(sim({"clock", "set", "1234"}).code, 0);
    ASSERT_EQ(sim({"delete", "1"}).code, 0);
    // Failed: the file is gone; the library's message and the error number.
    const Outcome failed = sim({"read", "1", path("again.dat")});
    ASSERT_EQ(failed.code, 1);
    // Refused before anything was sent, and reading only: no record.
    e2e::writeBytes(tmp_ / "big.dat", e2e::pattern(5000, 4));
    ASSERT_EQ(sim({"write", "1", path("big.dat")}).code, 2);
    ASSERT_EQ(sim({"clock", "get"}).code, 0);
    ASSERT_EQ(sim({"detect"}).code, 0);

    const json r = records();
    ASSERT_EQ(r.size(), 7u) << r.dump(1);
    std::vector<std::string> commands;
    for (const json& x : r) commands.push_back(x["command"]);
    EXPECT_EQ(commands, (std::vector<std::string>{"read", "delete", "clock set", "verify", "read", "write", "write"}));
    for (const json& x : r) {
        EXPECT_EQ(x["operator"], "ana");
        EXPECT_EQ(x["station"], scanlink::stationName());
        EXPECT_EQ(x["version"], SCAN_VERSION);
        EXPECT_EQ(x["model"], "Q580");
        EXPECT_EQ(x["uuid"].get<std::string>().size(), 36u);
        EXPECT_EQ(x["time_utc"].get<std::string>().back(), 'Z');
        EXPECT_FALSE(x["port"].get<std::string>().empty());
        EXPECT_EQ(x["tries"], 1);
        EXPECT_GT(x["seconds"].get<double>(), 0.0);
    }
    const json& program = r[6];
    EXPECT_TRUE(program["ok"]);
    EXPECT_EQ(program["file_index"], 0);
    EXPECT_EQ(program["device_file"], "Q580.EXE");
    EXPECT_EQ(program["pc_file"], path("prog.bin"));
    EXPECT_EQ(program["pc_size"], 9000);
    EXPECT_EQ(program["pc_sha256"], e2e::sha256Of(tmp_ / "prog.bin"));
    // A read: the file as the read left it.
    EXPECT_EQ(r[4]["pc_sha256"], e2e::sha256Of(tmp_ / "back.dat"));
    EXPECT_EQ(r[4]["device_file"], "Q580T.DAT");
    EXPECT_EQ(r[3]["pc_sha256"], e2e::sha256Of(tmp_ / "u.dat"));
    EXPECT_TRUE(r[2]["pc_file"].get<std::string>().empty());
    EXPECT_EQ(r[1]["device_file"], "Q580T.DAT");
    const json& bad = r[0];
    EXPECT_FALSE(bad["ok"]);
    EXPECT_EQ(bad["error_code"], 0x89) << bad.dump();
    EXPECT_NE(bad["error"].get<std::string>().find("read failed"), std::string::npos) << bad.dump();
    EXPECT_NE(failed.err.find(bad["error"].get<std::string>()), std::string::npos) << failed.err;
    EXPECT_TRUE(bad["pc_sha256"].get<std::string>().empty());
}

// A snapshot reads every file the scanner holds: one record for each, with
// the file as it was kept.
TEST_F(History, ASnapshotLeavesARecordForEachFileItRead) {
    for (const auto& [index, file] : {std::pair{"0", "prog.bin"}, std::pair{"2", "u.dat"}}) {
        const Outcome w = sim({"write", index, path(file)}, path("setup.sqlite3"));
        ASSERT_EQ(w.code, 0) << w.err;
    }
    const Outcome o = sim({"snapshot", path("golden")});
    ASSERT_EQ(o.code, 0) << o.err;

    const json r = records();
    ASSERT_EQ(r.size(), 2u) << r.dump(1);
    std::map<std::string, json> byFile;
    for (const json& x : r) {
        EXPECT_EQ(x["command"], "snapshot");
        EXPECT_TRUE(x["ok"]);
        byFile[x["device_file"]] = x;
    }
    ASSERT_EQ(byFile.count("Q580.EXE"), 1u);
    ASSERT_EQ(byFile.count("Q580U.DAT"), 1u);
    EXPECT_EQ(byFile["Q580.EXE"]["file_index"], 0);
    EXPECT_EQ(byFile["Q580U.DAT"]["file_index"], 2);
    for (const auto& [device, x] : byFile) {
        const fs::path kept = x["pc_file"].get<std::string>();
        EXPECT_EQ(kept.parent_path(), tmp_ / "golden") << device;
        EXPECT_EQ(x["pc_sha256"], e2e::sha256Of(kept)) << device;
        EXPECT_EQ(x["pc_size"], fs::file_size(kept)) << device;
    }
}

// The default place, and --no-history.
TEST_F(History, TheDefaultFileIsInTheUsersDataFolderAndNoHistoryKeepsNone) {
    const fs::path home = tmp_ / "data";
    e2e::ScopedEnv xdg("XDG_DATA_HOME", home.string());
    ASSERT_EQ(run({"--sim", "Q580", "--store", path("store"), "clock", "set", "now"}).code, 0);
    const fs::path file = home / "scanlink" / "history.sqlite3";
    ASSERT_TRUE(fs::exists(file));
    ASSERT_EQ(run({"--sim", "Q580", "--store", path("store"), "--no-history", "clock", "set", "now"}).code, 0);
    const Outcome o = run({"history", "--json"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(json::parse(o.out)["records"].size(), 1u) << o.out;
    // Nothing recorded yet elsewhere: an empty answer, not an error.
    e2e::ScopedEnv empty("XDG_DATA_HOME", (tmp_ / "nothing").string());
    const Outcome none = run({"history", "--json"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(json::parse(none.out)["records"].size(), 0u);
}

// A write cut by the device after it deleted its file: the record says the
// file was left missing.
TEST_F(History, AWriteThatLeftTheDeviceFileMissingSaysSo) {
    Emulator& device = emulator("scan1", {"--fault", "WriteData#3:error=0x88"});
    const Outcome o = run({"--port", device.link().string(), "--history", db(), "write", "0", path("prog.bin")});
    ASSERT_EQ(o.code, 1) << o.err;
    const json r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0]["ok"]);
    EXPECT_TRUE(r[0]["device_file_lost"]) << r[0].dump();
    EXPECT_EQ(r[0]["error_code"], 0x88) << r[0].dump();
    EXPECT_EQ(r[0]["port"], device.link().string());
    EXPECT_EQ(r[0]["pc_sha256"], e2e::sha256Of(tmp_ / "prog.bin"));
}

// Every step of a run, written by the parent for its workers: the job, the
// run, the files' hashes, a failed step with its error.
TEST_F(History, EveryStepOfARunIsRecordedWithTheJobAndTheRun) {
    emulator("scan-a");
    emulator("scan-b", {"--fault", "WriteData#*:error=0x88"});
    const std::string jobFile = job(
        "model = \"Q580\"\nclock = \"now\"\nverify = true\n"
        "[[write]]\nindex = 0\nfile = \"../prog.bin\"\n[[write]]\nindex = 1\nfile = \"../t.dat\"\n");
    const Outcome o = run({"run", jobFile, "--port", path("scan-*"), "--retries", "1", "--history", db(),
                           "--operator", "bo", "--json"});
    ASSERT_EQ(o.code, 1) << o.out << o.err;
    const json all = records();
    std::map<std::string, std::vector<json>> byPort;  // oldest first
    std::set<std::string> runs;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        byPort[(*it)["port"]].push_back(*it);
        runs.insert((*it)["run_id"].get<std::string>());
        EXPECT_EQ((*it)["command"], "run");
        EXPECT_EQ((*it)["job_file"], jobFile);
        EXPECT_EQ((*it)["job_sha256"], e2e::sha256Of(jobFile));
        EXPECT_EQ((*it)["operator"], "bo");
        EXPECT_EQ((*it)["model"], "Q580");
    }
    EXPECT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs.begin()->size(), 36u);
    const auto& a = byPort[path("scan-a")];
    std::vector<std::string> steps;
    for (const json& x : a) steps.push_back(x["step"]);
    EXPECT_EQ(steps, (std::vector<std::string>{"link", "write Q580.EXE", "write Q580T.DAT", "verify Q580.EXE",
                                               "verify Q580T.DAT", "clock"}));
    for (const json& x : a) EXPECT_TRUE(x["ok"]) << x.dump();
    EXPECT_EQ(a[1]["pc_file"], "../prog.bin");
    EXPECT_EQ(a[1]["pc_sha256"], e2e::sha256Of(tmp_ / "prog.bin"));
    EXPECT_EQ(a[1]["pc_size"], 9000);
    EXPECT_EQ(a[1]["file_index"], 0);
    EXPECT_EQ(a[2]["device_file"], "Q580T.DAT");
    EXPECT_EQ(a[4]["pc_sha256"], e2e::sha256Of(tmp_ / "t.dat"));
    EXPECT_TRUE(a[5]["pc_file"].get<std::string>().empty());

    const auto& b = byPort[path("scan-b")];
    ASSERT_EQ(b.size(), 2u) << json(b).dump(1);  // the link, then the failed write; nothing after
    EXPECT_TRUE(b[0]["ok"]);
    EXPECT_FALSE(b[1]["ok"]);
    EXPECT_EQ(b[1]["step"], "write Q580.EXE");
    EXPECT_EQ(b[1]["tries"], 2);
    EXPECT_EQ(b[1]["error_code"], 0x88) << b[1].dump();
    EXPECT_TRUE(b[1]["device_file_lost"]) << b[1].dump();

    // "Which units got this image?"
    const json got = records({"--sha256", e2e::sha256Of(tmp_ / "prog.bin")});
    std::set<std::string> units;
    for (const json& x : got)
        if (x["ok"] && x["step"] == "write Q580.EXE") units.insert(x["port"]);
    EXPECT_EQ(units, (std::set<std::string>{path("scan-a")}));
    EXPECT_EQ(records({"--failed"}).size(), 1u);
    EXPECT_EQ(records({"--port", path("scan-b")}).size(), 2u);
    EXPECT_EQ(records({"--file", "Q580T.DAT"}).size(), 2u);
    EXPECT_EQ(records({"--limit", "3"}).size(), 3u);
    EXPECT_EQ(records({"--since", "1h"}).size(), all.size());
    EXPECT_EQ(records({"--until", "2000-01-01"}).size(), 0u);

    // The table and CSV carry the same records.
    const Outcome table = run({"history", "--history", db(), "--failed"});
    EXPECT_NE(table.out.find("FAILED (2 tries), DEVICE FILE LOST: [136] "), std::string::npos) << table.out;
    const Outcome csv = run({"history", "--history", db(), "--csv"});
    size_t lines = 0;
    for (size_t at = 0; (at = csv.out.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, all.size() + 1);
    // Filters that cannot be read: refused.
    EXPECT_EQ(run({"history", "--history", db(), "--since", "last tuesday"}).code, 2);
}

// scanlink stats on what a run and a single command recorded: a unit per
// scanner's pass and per command, its failure and its lost file; and the
// command line's refusals, with the JSON object scripts get.
TEST_F(History, StatsCountTheUnitsARunAndACommandLeft) {
    emulator("scan-a");
    emulator("scan-b", {"--fault", "WriteData#*:error=0x88"});
    const std::string jobFile = job("model = \"Q580\"\n[[write]]\nindex = 0\nfile = \"../prog.bin\"\n");
    ASSERT_EQ(run({"run", jobFile, "--port", path("scan-*"), "--retries", "1", "--history", db()}).code, 1);
    ASSERT_EQ(run({"--port", path("scan-a"), "--history", db(), "--operator", "cy", "write", "0", path("prog.bin")}).code,
              0);

    const Outcome o = run({"--json", "--history", db(), "stats", "--by", "port"});
    ASSERT_EQ(o.code, 0) << o.err;
    const json j = json::parse(o.out);
    ASSERT_EQ(j["groups"].size(), 2u) << j.dump(1);
    const json& a = j["groups"][0];
    EXPECT_EQ(a["port"], path("scan-a"));
    EXPECT_EQ(a["units"], 2);  // the run's pass and the write
    EXPECT_EQ(a["passed"], 2);
    EXPECT_EQ(a["first_pass"], 2);
    const json& b = j["groups"][1];
    EXPECT_EQ(b["units"], 1);
    EXPECT_EQ(b["failed"], 1);
    EXPECT_EQ(b["left_without_file"], 1);
    EXPECT_EQ(b["retries"], 1);
    ASSERT_EQ(b["failures"].size(), 1u);
    EXPECT_EQ(b["failures"][0]["units"], 1);
    EXPECT_FALSE(b["failures"][0]["error"].get<std::string>().empty());
    EXPECT_EQ(j["cradle_health"]["flagged"], 0);
    // Filters as history's: the program's --model, --since.
    EXPECT_EQ(json::parse(run({"--json", "--history", db(), "--model", "K410", "stats"}).out)["groups"].size(), 0u);
    EXPECT_EQ(json::parse(run({"--json", "--history", db(), "stats", "--since", "1h"}).out)["groups"].size(), 2u);
    const Outcome table = run({"--history", db(), "stats", "--by", "operator"});
    EXPECT_NE(table.out.find("\ncy "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\nCradle health\n"), std::string::npos) << table.out;

    // Refused: exit 2, said on standard error, and the JSON object.
    const std::vector<std::vector<std::string>> refused = {
        {"--json", "--history", db(), "stats", "--by", "week"},
        {"--json", "--history", db(), "stats", "--csv"},
        {"--json", "--history", db(), "stats", "--until", "someday"},
        {"--json", "--history", db(), "stats", "--labels", path("none.toml")},
    };
    for (const auto& args : refused) {
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 2) << args[4];
        EXPECT_NE(r.err.find("scanlink: "), std::string::npos) << r.err;
        const json e = json::parse(r.out, nullptr, false);
        EXPECT_EQ(e.value("command", ""), "stats") << r.out;
        EXPECT_EQ(e.value("ok", true), false) << r.out;
    }
    // Nothing recorded yet: no units, no error.
    const Outcome none = run({"--json", "--history", path("nothing.sqlite3"), "stats"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(json::parse(none.out)["groups"], json::array());
}

// A history that cannot be opened or written: a warning, and the work on
// the scanner goes on and succeeds.
TEST_F(History, AStoreThatCannotBeWrittenIsAWarningAndTheWorkGoesOn) {
    e2e::writeBytes(tmp_ / "junk.sqlite3", std::vector<uint8_t>(4096, 'x'));
    e2e::writeBytes(tmp_ / "plain-file", {1});
    for (const std::string& where : {path("junk.sqlite3"), path("plain-file") + "/h.sqlite3", path("jobs")}) {
        const Outcome o = sim({"write", "0", path("prog.bin")}, where);
        EXPECT_EQ(o.code, 0) << where << "\n" << o.err;
        EXPECT_NE(o.err.find("scanlink: warning: cannot open the history"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("the work goes on"), std::string::npos) << o.err;
        EXPECT_EQ(e2e::readBytes(tmp_ / "store" / "Q580.EXE").size() > 0, true);
    }
    EXPECT_EQ(e2e::readBytes(tmp_ / "junk.sqlite3"), std::vector<uint8_t>(4096, 'x'));

    // The same in a run: every scanner done, one warning.
    emulator("scan-a");
    const std::string jobFile = job("model = \"Q580\"\n[[write]]\nindex = 0\nfile = \"../prog.bin\"\n");
    const Outcome r = run({"run", jobFile, "--port", path("scan-a"), "--history", path("junk.sqlite3")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    size_t warnings = 0;
    for (size_t at = 0; (at = r.err.find("warning:", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, 1u) << r.err;

    // A file this user may not write (root may write any).
    if (::geteuid() != 0) {
        ASSERT_EQ(sim({"clock", "set", "now"}).code, 0);
        fs::permissions(db(), fs::perms::owner_read);
        const Outcome ro = sim({"clock", "set", "now"});
        EXPECT_EQ(ro.code, 0) << ro.err;
        EXPECT_NE(ro.err.find("read-only"), std::string::npos) << ro.err;
        EXPECT_EQ(records().size(), 1u);
    }
}

// A disk that takes no more: under a file-size limit every write that
// would grow the history fails (as on a full disk). A warning; the work is
// done and the command ends as its work did, not killed by the limit.
TEST_F(History, AFullDiskIsAWarningAndTheWorkGoesOn) {
    emulator("scan-a");
    const std::vector<std::string> command = {"--port", path("scan-a"), "--history", db(), "write", "0", path("prog.bin")};
    ASSERT_EQ(run(command).code, 0);  // the file made, with one record
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1024;  // the emulator, started before, keeps its own limit
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const Outcome o = run(command);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("scanlink: warning: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("the work goes on"), std::string::npos) << o.err;
    EXPECT_EQ(e2e::readBytes(tmp_ / "scan-a-store" / "Q580.EXE").size(), 237568u);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(scanlink::SqliteHistory(db(), scanlink::SqliteHistory::Mode::Read).integrityCheck(), "ok");
}

// ---- kill -9 of a run's parent at random moments -------------------------

// The children of this process (orphaned workers come to it: it is their
// subreaper), but for `keep`.
std::vector<pid_t> children(const std::set<pid_t>& keep) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        const pid_t pid = std::stoi(name);
        if (ppid == ::getpid() && !keep.contains(pid)) out.push_back(pid);
    }
    return out;
}

// The steps that the parent said had begun, by port, in order ("PORT: STEP"
// lines of its plain output; a retry's "(try N)" is the same step).
std::map<std::string, std::vector<std::string>> begunSteps(const std::string& out, const std::set<std::string>& ports) {
    std::map<std::string, std::vector<std::string>> begun;
    size_t at = 0;
    while (at < out.size()) {
        size_t eol = out.find('\n', at);
        if (eol == std::string::npos) break;  // a line cut by the kill
        std::string line = out.substr(at, eol - at);
        at = eol + 1;
        for (const std::string& port : ports) {
            if (line.rfind(port + ": ", 0) != 0) continue;
            std::string step = line.substr(port.size() + 2);
            if (const size_t t = step.find(" (try "); t != std::string::npos) step.resize(t);
            auto& list = begun[port];
            if (list.empty() || list.back() != step) list.push_back(step);
        }
    }
    return begun;
}

TEST_F(History, KillingTheParentOfARunAtRandomMomentsLosesNoFinishedRecord) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Emulator& a = emulator("scan-a");
    Emulator& b = emulator("scan-b");
    const std::set<std::string> ports = {a.link().string(), b.link().string()};
    const std::vector<std::string> order = {"link", "write Q580.EXE", "write Q580T.DAT", "verify Q580.EXE",
                                            "verify Q580T.DAT", "clock"};
    const std::string jobFile = job(
        "model = \"Q580\"\nclock = \"now\"\nverify = true\n"
        "[[write]]\nindex = 0\nfile = \"../prog.bin\"\n[[write]]\nindex = 1\nfile = \"../t.dat\"\n");
    std::set<pid_t> emulatorPids = {};
    for (pid_t p : children({})) emulatorPids.insert(p);

    // How long a whole run takes here: the kills fall within it.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"run", jobFile, "--port", path("scan-*"), "--history", path("whole.sqlite3")}).code, 0);
    const int runMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());

    std::mt19937 random(std::random_device{}());
    constexpr int kLoops = 40;
    int withRecords = 0;
    for (int loop = 0; loop < kLoops; ++loop) {
        const fs::path file = tmp_ / ("kill-" + std::to_string(loop) + ".sqlite3");
        const fs::path out = tmp_ / ("kill-" + std::to_string(loop) + ".out");
        const int delayMs = std::uniform_int_distribution<int>(0, runMs + runMs / 5)(random);
        std::fflush(nullptr);
        const pid_t parent = ::fork();
        if (parent == 0) {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
                ::_exit(127);
            std::vector<std::string> words = {(scanlink::programDir() / "scanlink").string(), "run", jobFile, "--port",
                                              path("scan-*"), "--history", file.string()};
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        // The orphaned workers finish the step in progress and end; the
        // next loop needs the ports.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (std::vector<pid_t> left; !(left = children(emulatorPids)).empty();) {
            for (pid_t p : left) ::waitpid(p, nullptr, WNOHANG);
            if (std::chrono::steady_clock::now() > deadline)
                for (pid_t p : left) ::kill(p, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        const auto begun = begunSteps(e2e::readText(out), ports);
        if (!fs::exists(file)) {
            // Killed before the first record: nothing may have been said to have finished.
            for (const auto& [port, steps] : begun) EXPECT_LE(steps.size(), 1u) << "loop " << loop << " " << port;
            continue;
        }
        scanlink::SqliteHistory store(file, scanlink::SqliteHistory::Mode::Read);
        ASSERT_EQ(store.integrityCheck(), "ok") << "loop " << loop << " after " << delayMs << " ms";
        const auto records = store.query({});
        if (!records.empty()) ++withRecords;
        std::map<std::string, std::vector<std::string>> kept;
        for (auto it = records.rbegin(); it != records.rend(); ++it) kept[it->port].push_back(it->step);
        for (const std::string& port : ports) {
            const std::vector<std::string>& steps = kept[port];
            // Each step once, in the job's order, from the first.
            ASSERT_LE(steps.size(), order.size()) << "loop " << loop;
            for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], order[i]) << "loop " << loop << " " << port;
            // Every step that ended before the next one began is there.
            const auto said = begun.find(port);
            const size_t finished = said == begun.end() || said->second.empty() ? 0 : said->second.size() - 1;
            EXPECT_GE(steps.size(), finished) << "loop " << loop << " after " << delayMs << " ms, " << port;
        }
    }
    // The kills fell across the runs, not all before the first record.
    EXPECT_GT(withRecords, kLoops / 4);
    std::printf("kill -9 of the parent: %d loops (runs of about %d ms), %d with records; integrity_check ok in all\n",
                kLoops, runMs, withRecords);
}

}  // namespace
