// scanlink run: a job file on several standalone emulators at once, some
// with faults, scanlink run as a separate process as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "run_output.hpp"
#include "sys/host.hpp"
#include "scan_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = scan::models;
using nlohmann::json;
using e2e::Emulator;
using e2e::Outcome;

// The Q580's entry in the model table. Tests take region sizes from it, such as
// files[1].regionSize for a file one byte too long, and files[0].regionSize for the expected size
// of the stored program.
const m::Model& q580 = *m::findModel("Q580");

using e2e::JsonRun;
using e2e::parseLines;
using e2e::stepOf;

// Common ground of the run tests: emulator() starts scanners, job() writes the job file and
// scanlink() runs the program on both. GoogleTest builds a new fixture object for each test, so
// emulators_ starts out empty every time.
class RunJob : public e2e::ScanlinkCli {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        fs::create_directories(tmp_ / "jobs");
        // The 0x0015 given here is the match code that the dry-run test expects to read back as
        // "program_match_code".
        e2e::writeBytes(tmp_ / "prog.bin", e2e::programFile(9000, 0x0015, 1));
        e2e::writeBytes(tmp_ / "t.dat", e2e::pattern(1500, 2));
        e2e::writeBytes(tmp_ / "u.dat", e2e::pattern(700, 3));
        // One byte more than the region of index 1 holds: 2048 + 1 = 2049, the number that the job
        // file error must quote.
        e2e::writeBytes(tmp_ / "big.dat", e2e::pattern(q580.files[1].regionSize + 1, 4));
    }

    // An emulator named `name`: its store is tmp/NAME-store, its port
    // tmp/NAME, its log (every exchange) tmp/NAME.log.
    Emulator& emulator(const std::string& name, const std::string& model, std::vector<std::string> extra = {}) {
        // The log is evidence in these tests: changed() and waitForText() look for operation names
        // in it, so every emulator gets this option. `extra` is a copy, so the caller's list stays
        // as it was.
        extra.push_back("-v");
        // Held by pointer, so the returned reference stays valid when a later call makes the
        // vector grow. Two entries may share a name, as in the watch test, where the second takes
        // over the port of a stopped one.
        emulators_.push_back(std::make_unique<Emulator>(model, store(name), port(name), extra, tmp_ / (name + ".log")));
        EXPECT_TRUE(emulators_.back()->ready()) << e2e::readText(tmp_ / (name + ".log"));
        return *emulators_.back();
    }
    std::string port(const std::string& name) const { return (tmp_ / name).string(); }
    fs::path store(const std::string& name) const { return tmp_ / (name + "-store"); }
    std::string log(const std::string& name) const { return e2e::readText(tmp_ / (name + ".log")); }
    // Whether the emulator was asked to change anything.
    bool changed(const std::string& name) const {
        // Searches the whole log since the emulator started, so it only suits an emulator on which
        // no earlier run of the test has written anything.
        const std::string text = log(name);
        for (const char* op : {"Delete_File", "Write_File", "WriteData", "SetRTC", "DeleteBlock"})
            if (text.find(op) != std::string::npos) return true;
        return false;
    }

    // The job file jobs/job.toml (its files are named relative to it).
    std::string job(const std::string& text) {
        // There is one job file, overwritten by each call and always under the same path. A
        // scanlink still reading an earlier job must be done with it before the next call.
        const fs::path p = tmp_ / "jobs" / "job.toml";
        e2e::writeBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
        return p.string();
    }
    // Tests often have a local variable called `run`, which hides the inherited method of that
    // name; this one stays reachable beside it.
    Outcome scanlink(const std::vector<std::string>& args) { return run(args); }

    // The order matters to the tests: index 0 is Q580.EXE, 1 is Q580T.DAT and 2 is Q580U.DAT, so a
    // job cut during the program's write must name "write Q580T.DAT" as the next step.
    static constexpr const char* kFullJob =
        "model = \"Q580\"\nclock = \"now\"\nverify = true\n"
        "[[write]]\nindex = 0\nfile = \"../prog.bin\"\n"
        "[[write]]\nindex = 1\nfile = \"../t.dat\"\n"
        "[[write]]\nindex = 2\nfile = \"../u.dat\"\n";

    // As members of the derived class, these are destroyed before the inherited temporary folder
    // that holds their stores and logs.
    std::vector<std::unique_ptr<Emulator>> emulators_;
};

// scanlink started in the background, so that a test can signal it.
// With `pipedInput`, its standard input is a pipe the test writes to.
class Background {
public:
    // Forks and replaces the child by scanlink, with its output in `out` and its errors in `out`
    // plus ".err", files that a test can read while the process still runs. A child that cannot be
    // set up exits with 127.
    Background(const std::vector<std::string>& args, const fs::path& out, bool pipedInput = false) {
        int input[2] = {-1, -1};
        if (pipedInput && ::pipe(input) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child must close both original ends once its standard input is in place. If it
            // kept a copy of the write end, it would never see the end of input when the test
            // closes its own.
            if (pipedInput && (::dup2(input[0], STDIN_FILENO) < 0 || ::close(input[0]) != 0 || ::close(input[1]) != 0))
                ::_exit(127);
            if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
                std::freopen((out.string() + ".err").c_str(), "w", stderr) == nullptr)
                ::_exit(127);
            std::vector<std::string> words{(scanlink::programDir() / "scanlink").string()};
            words.insert(words.end(), args.begin(), args.end());
            // These pointers lead into the strings of `words`, which must not change from here on;
            // execv needs the null pointer as the end mark.
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Only the write end stays with the test, so closing it is what the child sees as the end
        // of its input.
        if (pipedInput) {
            ::close(input[0]);
            input_ = input[1];
        }
    }
    // Ends a process that a failed assertion left running. After a successful wait() pid_ is -1,
    // so a process id that the system may have given to another process is not signalled.
    ~Background() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // To be called before wait() has collected the process: pid_ is -1 afterwards, and kill()
    // takes -1 as every process that the caller may signal. The same holds for terminate().
    void interrupt() const { ::kill(pid_, SIGINT); }
    // A stop at once, as a parent run sends it to its workers.
    void terminate() const { ::kill(pid_, SIGTERM); }
    // May be called twice, by a test and again by the destructor: the -1 stops the second call
    // from closing a descriptor number that is perhaps in use again.
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The exit code; -1 when it did not exit within `seconds`.
    int wait(int seconds) {
        // Polls every 50 ms, so 60 seconds are 1200 rounds. Death by a signal gives -1 just as a
        // timeout does, but only after a timeout does pid_ stay set, so that the destructor still
        // kills the process.
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;  // write end of the piped standard input
};

// Waits until `file` holds `text`, up to `seconds`.
bool waitForText(const fs::path& file, const std::string& text, int seconds) {
    // Reads the whole file anew in each round, 20 rounds a second. Text that was there before the
    // call counts too, so this cannot be used to wait for a second occurrence.
    for (int i = 0; i < seconds * 20; ++i) {
        if (e2e::readText(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Problems that the job file alone reveals end with code 2; those that show up only at a scanner
// give 1, as the guards test further down checks.
TEST_F(RunJob, EachKindOfJobFileErrorIsReportedBeforeAnythingIsSent) {
    emulator("scan1", "Q580");
    fs::create_directories(tmp_ / "folder");
    // A valid entry to put after the faulty keys. It has to come last, since in TOML a key that
    // follows a [[write]] header belongs to that entry and no longer to the job.
    const std::string program = "[[write]]\nindex = 0\nfile = \"../prog.bin\"\n";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"colour = \"red\"\n" + program, "unknown key 'colour'"},
        {"[[write]]\nindex = 0\nfile = \"../prog.bin\"\nfiel = \"x\"\n", "unknown key 'fiel'"},
        {"model = \"Q580\"\n[[write]]\nindex = 5\nfile = \"../t.dat\"\n", "index 5 is outside the Q580 table (0 to 4)"},
        {"[[write]]\nindex = 9\nfile = \"../t.dat\"\n", "outside every model's table"},
        {"[[write]]\nindex = 0\nfile = \"../nothing.bin\"\n", "no such file"},
        {"[[write]]\nindex = 0\nfile = \"../folder\"\n", "not a regular file"},
        {"model = \"Q580\"\n" + program + "[[write]]\nindex = 1\nfile = \"../big.dat\"\n",
         "2049 bytes, larger than the 2048-byte region of Q580T.DAT"},
        {"model = \"Q999\"\n" + program, "model (line 1): K410 or Q580"},
        {"model = \"K410\"\nclock = \"now\"\n" + program, "the K410 has no clock"},
        {"clock = \"soon\"\n" + program, "clock (line 1)"},
        {"model = \n", "line 1"},
        {"model = \"Q580\"\n", "nothing to do"},
        {"[[write]]\nfile = \"../prog.bin\"\n", "index missing"},
        {"verify = true\n" + program + "[[write]]\nindex = 1\nfile = \"../t.dat\"\n" +
             "[[write]]\nindex = 1\nfile = \"../u.dat\"\n",
         "index 1 is written twice (../t.dat and ../u.dat)"},
    };
    for (const auto& c : cases) {
        const std::string file = job(c.text);
        Outcome r = scanlink({"run", file, "--port", port("scan1")});
        EXPECT_EQ(r.code, 2) << c.text;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << "\n" << r.err;
        // The same job once more with --json. The whole output is parsed as one document, so
        // anything printed besides the summary object would make the parse throw.
        r = scanlink({"run", file, "--port", port("scan1"), "--json"});
        const json summary = json::parse(r.out);
        EXPECT_FALSE(summary["ok"]) << c.text;
        EXPECT_FALSE(summary["problems"].empty()) << c.text;
    }
    // Not one exchange with the scanner.
    EXPECT_EQ(log("scan1").find("#1 "), std::string::npos) << log("scan1");
}

// The back-off grows with every try: a count of tries without a bound would
// overflow it (and wait for ever); refused like any bad argument.
TEST_F(RunJob, RetriesOutsideTheirRangeAreRefusedBeforeAnythingIsSent) {
    emulator("scan1", "Q580");
    // One below the range, one above its limit of 20, the largest 32-bit signed number, and 2^32 +
    // 1, which would turn into an acceptable 1 if it were cut to 32 bits.
    for (const char* retries : {"-1", "21", "2147483647", "4294967297"}) {
        const Outcome r = scanlink({"run", job(kFullJob), "--port", port("scan1"), "--retries", retries});
        EXPECT_EQ(r.code, 2) << retries << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("--retries"), std::string::npos) << retries << "\n" << r.err;
    }
    // Has to stand before the run with 20 retries, which does talk to the scanner and fills the
    // same log.
    EXPECT_EQ(log("scan1").find("#1 "), std::string::npos) << log("scan1");
    // The largest allowed count runs.
    const Outcome r = scanlink({"run", job(kFullJob), "--port", port("scan1"), "--retries", "20"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(RunJob, AJobRunsOnEightScannersAtOnceWithASummary) {
    std::vector<std::string> stores;
    for (int i = 1; i <= 8; ++i) emulator("scan" + std::to_string(i), "Q580");
    // The pattern reaches scanlink unexpanded, as no shell is involved. It also fits names such as
    // scan1.log and scan1-store in the same folder, so "8 of 8" shows too that these are not taken
    // for ports.
    const Outcome r = scanlink({"run", job(kFullJob), "--port", (tmp_ / "scan*").string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("8 of 8 scanners succeeded"), std::string::npos) << r.out;
    for (int i = 1; i <= 8; ++i) {
        const std::string name = "scan" + std::to_string(i);
        // One summary line per port, with every step.
        const size_t line = r.out.find(port(name) + "  Q580   ok");
        // An assertion rather than an expectation, because substr() below throws when its start is
        // npos.
        ASSERT_NE(line, std::string::npos) << name << "\n" << r.out;
        // Cuts out this port's row alone, so that a step found in it cannot come from another
        // scanner's row. With the row at 40 and its newline at 140, the length is 100.
        const std::string row = r.out.substr(line, r.out.find('\n', line) - line);
        for (const char* step : {"link: ok", "write Q580.EXE: ok", "write Q580T.DAT: ok", "write Q580U.DAT: ok",
                                 "verify Q580.EXE: ok", "verify Q580T.DAT: ok", "verify Q580U.DAT: ok", "clock: ok"})
            EXPECT_NE(row.find(step), std::string::npos) << step << "\n" << row;
        for (const char* file : {"Q580.EXE", "Q580T.DAT", "Q580U.DAT"})
            EXPECT_TRUE(fs::exists(store(name) / file)) << name << " " << file;
        // The row only says what scanlink believes; the emulator's own log proves that the clock
        // command arrived.
        EXPECT_NE(log(name).find("SetRTC"), std::string::npos) << name;
    }
    // Not a terminal: plain lines, no cursor movements.
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
}

TEST_F(RunJob, FaultsOnSomeScannersFailOnlyThoseAndARetryHealsAGlitch) {
    emulator("scan-a", "Q580");
    emulator("scan-b", "Q580", {"--fault", "WriteData#5:drop"});    // a glitch once
    emulator("scan-c", "Q580", {"--fault", "WriteData#*:drop"});    // fails for good
    emulator("scan-d", "K410");                                      // the wrong model
    const Outcome r = scanlink({"run", job(kFullJob), "--port", (tmp_ / "scan-*").string(), "--port",
                                port("missing"), "--json", "--retries", "2"});
    EXPECT_EQ(r.code, 1) << r.err;
    const JsonRun run = parseLines(r.out);
    // Four emulators fit the pattern, and the port given by its exact name counts although it does
    // not exist: 4 + 1 = 5 results.
    ASSERT_EQ(run.ports.size(), 5u) << r.out;

    const json& a = run.ports.at(port("scan-a"));
    EXPECT_TRUE(a["ok"]) << a.dump();

    const json& b = run.ports.at(port("scan-b"));
    EXPECT_TRUE(b["ok"]) << b.dump();
    // (A busy machine may add a try of its own.)
    EXPECT_GE(stepOf(b, "write Q580.EXE")["tries"], 2) << b.dump();
    // A step that ended well still keeps the record of the tries that failed before it.
    EXPECT_FALSE(stepOf(b, "write Q580.EXE")["failed_tries"].empty()) << b.dump();
    EXPECT_EQ(stepOf(b, "verify Q580.EXE")["result"], "ok") << b.dump();

    // The program was deleted on the device and could not be written again:
    // tried to the limit, and said loudly.
    const json& c = run.ports.at(port("scan-c"));
    EXPECT_FALSE(c["ok"]);
    // --retries counts the tries after the first, so 2 retries make 3 tries.
    EXPECT_EQ(stepOf(c, "write Q580.EXE")["tries"], 3) << c.dump();
    EXPECT_TRUE(stepOf(c, "write Q580.EXE").value("device_file_lost", false)) << c.dump();
    // rfind with position 0 can match only at the very start, so this demands that the error
    // begins with the warning.
    EXPECT_EQ(c["error"].get<std::string>().rfind("DEVICE FILE LOST: Q580.EXE", 0), 0u) << c.dump();
    // Once the program's write has failed for good, the steps behind it are listed but not
    // attempted.
    EXPECT_EQ(stepOf(c, "write Q580T.DAT")["result"], "not run") << c.dump();

    const json& d = run.ports.at(port("scan-d"));
    EXPECT_FALSE(d["ok"]);
    EXPECT_EQ(d["model"], "K410");
    EXPECT_NE(d["error"].get<std::string>().find("wrong model"), std::string::npos) << d.dump();
    // The K410 was recognised and refused before the job touched it, which is also why it is
    // absent from the lost files below.
    EXPECT_FALSE(changed("scan-d")) << log("scan-d");

    EXPECT_NE(run.ports.at(port("missing"))["error"].get<std::string>().find("no such serial port"),
              std::string::npos);

    EXPECT_FALSE(run.summary["ok"]);
    // The untouched scan-a and the healed scan-b; scan-c, scan-d and the missing port are the
    // failures.
    EXPECT_EQ(run.summary["succeeded"], 2);
    ASSERT_EQ(run.summary["device_files_lost"].size(), 1u) << run.summary.dump();
    EXPECT_EQ(run.summary["device_files_lost"][0]["port"], port("scan-c"));

    // The people's summary says the same, the lost file prominently.
    const Outcome text = scanlink({"run", job(kFullJob), "--port", port("scan-c"), "--retries", "0"});
    EXPECT_EQ(text.code, 1);
    EXPECT_NE(text.out.find("!!! " + port("scan-c") + ": the scanner was left WITHOUT Q580.EXE"), std::string::npos)
        << text.out;
}

// Production lines name their ports by the USB path, colons and all
// (/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0): the name is kept
// whole in the results, the summary and the lost-file warning.
TEST_F(RunJob, PortNamesWithColonsStayWholeInEveryReport) {
    emulator("scan-c", "Q580", {"--fault", "WriteData#*:drop"});
    fs::create_directories(tmp_ / "by-path");
    const fs::path byPath = tmp_ / "by-path" / "pci-0000:00:14.0-usb-0:1:1.0-port0";
    // A link with the long name that leads to the emulator's port. The reports must show the name
    // as given, neither cut at a colon nor replaced by the link's target.
    fs::create_symlink(port("scan-c"), byPath);
    const std::string name = byPath.string();

    const Outcome text = scanlink({"run", job(kFullJob), "--port", name, "--retries", "0"});
    EXPECT_EQ(text.code, 1) << text.out << text.err;
    EXPECT_NE(text.out.find("!!! " + name + ": the scanner was left WITHOUT Q580.EXE (deleted"), std::string::npos)
        << text.out;
    // The newline in front pins the name to the start of its row, so a row that shows only the
    // tail of the name does not pass.
    EXPECT_NE(text.out.find("\n" + name + "  Q580   FAILED"), std::string::npos) << text.out;

    const Outcome r = scanlink({"run", job(kFullJob), "--port", name, "--retries", "0", "--json"});
    EXPECT_EQ(r.code, 1) << r.err;
    const JsonRun run = parseLines(r.out);
    ASSERT_EQ(run.ports.count(name), 1u) << r.out;
    EXPECT_TRUE(stepOf(run.ports.at(name), "write Q580.EXE").value("device_file_lost", false)) << r.out;
    // Compares the whole array: a name cut at its first colon would end in "pci-0000" and differ.
    EXPECT_EQ(run.summary["failed"], json::array({name})) << run.summary.dump();
    ASSERT_EQ(run.summary["device_files_lost"].size(), 1u) << run.summary.dump();
    EXPECT_EQ(run.summary["device_files_lost"][0]["port"], name);

    // A port that does not exist is named whole in its message too.
    const std::string missing = (tmp_ / "by-path" / "pci-0000:00:14.0-usb-0:1:2.0-port0").string();
    const Outcome gone = scanlink({"run", job(kFullJob), "--port", missing});
    // A missing port is a failure of that port, code 1, not a mistake in the job or the arguments,
    // which would be 2.
    EXPECT_EQ(gone.code, 1);
    EXPECT_NE(gone.out.find("no such serial port: " + missing), std::string::npos) << gone.out;
}

// In a terminal 100 columns wide the summary table keeps within the width:
// no row runs on into the place of the next.
TEST_F(RunJob, InATerminalTheSummaryTableKeepsWithinItsWidth) {
    emulator("scan1", "Q580");
    emulator("scan2", "Q580");
    int master = -1;
    int terminal = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 100;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, &size), 0);
    // Built before the fork, so that the job file is written and the strings exist once; the child
    // only collects pointers to them.
    std::vector<std::string> words = {(scanlink::programDir() / "scanlink").string(), "run", job(kFullJob), "--port",
                                      port("scan1"), "--port", port("scan2")};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        // The child gets a session of its own, and only its standard output goes to the
        // pseudo-terminal. Errors go to /dev/null and so cannot mix with the table that is
        // measured.
        if (::setsid() < 0 || ::dup2(terminal, STDOUT_FILENO) < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
            ::dup2(null, STDERR_FILENO) < 0)
            ::_exit(127);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(terminal);
    std::string out;
    int status = -1;
    bool exited = false;
    // The exit is noted only in a round that brought no output, and the loop then goes round once
    // more before it stops, so text still waiting in the terminal is collected. A round that reads
    // something counts towards the 600 as well.
    for (int i = 0; i < 600; ++i) {  // 60 s at most
        pollfd p{master, POLLIN, 0};
        // poll() reports a hang-up even though only POLLIN was asked for; read() then returns no
        // data and control falls through to the exit check.
        if (::poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // The terminal hung up: the process has closed it and is ending,
            // but may not be reaped yet; wait a little rather than spend the
            // rounds at once.
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (exited) break;
        // Reached only while `exited` is false. A second waitpid() on a collected child would
        // return -1 and turn `exited` back to false.
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    // ASSERT leaves the test at once, so it comes after the kill and the close above; otherwise a
    // hanging child would be left behind.
    ASSERT_TRUE(exited) << out;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << out;

    // The table: from its header to the count of scanners.
    const size_t header = out.rfind("\nport ");
    // With no header found, this search starts at npos and finds nothing either; the two
    // assertions then stop the test before the loop uses these positions.
    const size_t end = out.find("scanners succeeded", header);
    ASSERT_NE(header, std::string::npos) << out;
    ASSERT_NE(end, std::string::npos) << out;
    std::vector<std::string> lines;
    // Starts behind the newline that precedes "port ". The line with the count begins before
    // `end`, so it is measured as well.
    for (size_t at = header + 1; at < end;) {
        const size_t eol = out.find('\n', at);
        std::string line = out.substr(at, eol - at);
        // The terminal turns each "\n" into "\r\n"; the "\r" takes no column and must not count
        // towards the width.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = eol + 1;
    }
    std::string rows;
    for (const std::string& line : lines) {
        // At most 99 characters, so that even the last column stays free. The length is counted in
        // bytes.
        EXPECT_LT(line.size(), 100u) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        rows += line + "\n";
    }
    // The header is the first line of `rows`, so each port's row has a newline before it and the
    // search can insist on the start of a line.
    EXPECT_NE(rows.find("\n" + port("scan1") + "  Q580   ok"), std::string::npos) << rows;
    EXPECT_NE(rows.find("\n" + port("scan2") + "  Q580   ok"), std::string::npos) << rows;
    EXPECT_NE(rows.find("clock: ok"), std::string::npos) << rows;
}

TEST_F(RunJob, GuardsThatNeedTheScannerRefuseBeforeAnythingChanges) {
    // None of these jobs names a model, so what is wrong shows only once the scanner has told its
    // own. The same clock error with model = "K410" in the job is refused earlier, with code 2.
    const struct {
        std::string model;
        std::string job;
        std::string message;
    } cases[] = {
        {"Q580", "[[write]]\nindex = 1\nfile = \"../t.dat\"\n",
         "this scanner has no program: write index 0 first"},
        {"Q580", "[[write]]\nindex = 0\nfile = \"../prog.bin\"\n[[write]]\nindex = 1\nfile = \"../big.dat\"\n",
         "larger than the 2048-byte region of Q580T.DAT"},
        {"K410", "[[write]]\nindex = 2\nfile = \"../t.dat\"\n", "index 2 is outside the K410 table (0 to 0)"},
        {"K410", "clock = 5\n[[write]]\nindex = 0\nfile = \"../prog.bin\"\n", "the K410 has no clock"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new emulator for each case, so its log holds the exchanges of that case alone.
        const std::string name = "guard" + std::to_string(++n);
        emulator(name, c.model);
        const Outcome r = scanlink({"run", job(c.job), "--port", port(name)});
        EXPECT_EQ(r.code, 1) << c.job;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.job << "\n" << r.out;
        // For the oversized data file this means that the program in front of it was not written
        // either: the whole job is checked before its first write.
        EXPECT_FALSE(changed(name)) << c.job << "\n" << log(name);
    }
    // A data file after the program in the same job needs no program on the device.
    emulator("fresh", "Q580");
    const Outcome r = scanlink(
        {"run", job("[[write]]\nindex = 0\nfile = \"../prog.bin\"\n[[write]]\nindex = 1\nfile = \"../t.dat\"\n"),
         "--port", port("fresh")});
    EXPECT_EQ(r.code, 0) << r.out;
}

// The run's verify on a disk that fails to give the read-back: the verify
// step failed with an I/O error, not with bytes that differ.
TEST_F(RunJob, AReadBackTheDiskCannotReadFailsTheVerifyAsAnIoError) {
    emulator("scan1", "Q580");
    const std::string verifyJob = "verify = true\n[[write]]\nindex = 0\nfile = \"../prog.bin\"\n"
                                  "[[write]]\nindex = 1\nfile = \"../t.dat\"\n";
    // The disk error strikes once when the read-back file is opened and once when it is read; both
    // must lead to the same report.
    for (const char* at : {"open", "read"}) {
        SCOPED_TRACE(at);
        Outcome r{};
        {
            // Lives in a block of its own, so that it is gone before the results are judged and
            // before the sound run at the end.
            e2e::FailingReads failing("read-back", at);
            r = scanlink({"run", job(verifyJob), "--port", port("scan1"), "--json", "--retries", "1"});
        }
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const JsonRun run = parseLines(r.out);
        ASSERT_EQ(run.ports.count(port("scan1")), 1u) << r.out;
        const json& result = run.ports.at(port("scan1"));
        EXPECT_EQ(stepOf(result, "write Q580.EXE")["result"], "ok") << result.dump();
        const json verify = stepOf(result, "verify Q580.EXE");
        EXPECT_EQ(verify["result"], "failed") << result.dump();
        // One retry makes two tries: a read-back that fails is tried again like any other step.
        EXPECT_EQ(verify["tries"], 2) << result.dump();
        const std::string error = verify.value("error", "");
        EXPECT_NE(error.find("cannot read back Q580.EXE from "), std::string::npos) << error;
        EXPECT_NE(error.find(": Input/output error"), std::string::npos) << error;
        EXPECT_EQ(result["error"].get<std::string>().find("differs"), std::string::npos) << result.dump();
    }
    // The same job without the disk error must pass, which ties the failures above to the error
    // and not to the job or the scanner.
    const Outcome sound = scanlink({"run", job(verifyJob), "--port", port("scan1")});
    EXPECT_EQ(sound.code, 0) << sound.out << sound.err;
}

TEST_F(RunJob, ADryRunReportsWhatWouldBeWrittenAndChangesNothing) {
    emulator("scan1", "Q580");
    // A real run first, so that there is a program on the scanner that a faulty dry run could
    // delete or overwrite.
    ASSERT_EQ(scanlink({"run", job("[[write]]\nindex = 0\nfile = \"../prog.bin\"\n"), "--port", port("scan1")}).code,
              0);
    const std::vector<uint8_t> before = e2e::readBytes(store("scan1") / "Q580.EXE");
    const std::string logBefore = log("scan1");

    const Outcome r = scanlink({"run", job(kFullJob), "--port", port("scan1"), "--dry-run", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const JsonRun run = parseLines(r.out);
    const json& plan = run.ports.at(port("scan1"))["plan"];
    EXPECT_EQ(plan["program_match_code"], "0x0015");
    ASSERT_EQ(plan["writes"].size(), 3u);
    // The plan follows the order of the job, so entry 1 is t.dat with the 1500 bytes written in
    // SetUp().
    EXPECT_EQ(plan["writes"][1]["device_file"], "Q580T.DAT");
    EXPECT_EQ(plan["writes"][1]["bytes"], 1500);
    EXPECT_EQ(plan["writes"][1]["region"], q580.files[1].regionSize);
    EXPECT_TRUE(run.summary["dry_run"]);

    EXPECT_EQ(e2e::readBytes(store("scan1") / "Q580.EXE"), before);
    EXPECT_FALSE(fs::exists(store("scan1") / "Q580T.DAT"));
    // Only what the dry run added to the log, since the real run before it has already logged its
    // own writes. This relies on the log only growing while the emulator runs.
    const std::string added = log("scan1").substr(logBefore.size());
    for (const char* op : {"Delete_File", "Write_File", "WriteData", "SetRTC"})
        EXPECT_EQ(added.find(op), std::string::npos) << op << "\n" << added;

    const Outcome text = scanlink({"run", job(kFullJob), "--port", port("scan1"), "--dry-run"});
    EXPECT_NE(text.out.find("would write"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("nothing on the scanners was changed"), std::string::npos) << text.out;
}

TEST_F(RunJob, APortUnpluggedInTheMiddleFailsAloneAndSaysSo) {
    emulator("steady", "Q580");
    Emulator& pulled = emulator("pulled", "Q580", {"--line-baud", "115200"});
    Background run({"run", job(kFullJob), "--port", (tmp_ / "steady").string(), "--port", port("pulled"), "--json",
                    "--retries", "1"},
                   tmp_ / "run.out");
    ASSERT_TRUE(waitForText(tmp_ / "pulled.log", "WriteData", 20));
    // At 115200 bits a second the 9000 bytes of the program need at least 72000 / 115200 = 0.6
    // seconds, so a stop 0.3 seconds after the first WriteData falls into the middle of the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pulled.stop();
    // One failed port makes the whole run end with 1, although the other scanner succeeded.
    EXPECT_EQ(run.wait(60), 1);
    const JsonRun r = parseLines(e2e::readText(tmp_ / "run.out"));
    EXPECT_TRUE(r.ports.at(port("steady"))["ok"]);
    const json& p = r.ports.at(port("pulled"));
    EXPECT_FALSE(p["ok"]);
    EXPECT_EQ(stepOf(p, "write Q580.EXE")["result"], "failed") << p.dump();
    // The first try broke off when the port vanished; the one retry allowed failed as it linked
    // again.
    EXPECT_EQ(stepOf(p, "write Q580.EXE")["tries"], 2) << p.dump();
    EXPECT_TRUE(stepOf(p, "write Q580.EXE").value("device_file_lost", false)) << p.dump();
    // The re-link found the port gone, and says so.
    EXPECT_NE(p["error"].get<std::string>().find("cannot open " + port("pulled") + ": it does not exist"),
              std::string::npos)
        << p.dump();
}

TEST_F(RunJob, CtrlCLetsTheStepInProgressFinishAndReportsWhereTheJobWasCut) {
    // About two seconds for the program download.
    emulator("scan1", "Q580", {"--fault", "WriteData#*:delay=2"});
    Background run({"run", job(kFullJob), "--port", port("scan1"), "--json"}, tmp_ / "run.out");
    // The signal must arrive while the program is being written. Sent earlier, it would cut the
    // job at another step than the one checked below.
    ASSERT_TRUE(waitForText(tmp_ / "scan1.log", "WriteData", 20));
    run.interrupt();
    EXPECT_EQ(run.wait(60), 1);
    const JsonRun r = parseLines(e2e::readText(tmp_ / "run.out"));
    const json& p = r.ports.at(port("scan1"));
    EXPECT_EQ(stepOf(p, "write Q580.EXE")["result"], "ok") << p.dump();
    // Names the first step that was not run, not the one during which the signal came.
    EXPECT_EQ(p["cut_at"], "write Q580T.DAT") << p.dump();
    EXPECT_EQ(r.summary["cut"][0]["step"], "write Q580T.DAT");
    EXPECT_EQ(fs::file_size(store("scan1") / "Q580.EXE"), q580.files[0].regionSize);
    EXPECT_FALSE(fs::exists(store("scan1") / "Q580T.DAT"));
}

// A worker stopped at once (SIGTERM: the parent's second Ctrl-C) removes
// the copies of the job's files that it made for itself, with no parent
// left to remove them.
TEST_F(RunJob, AWorkerStoppedAtOnceRemovesTheFilesItMadeForItself) {
    emulator("scan1", "Q580", {"--fault", "WriteData#*:delay=2"});
    const fs::path tmp = tmp_ / "tmp";
    fs::create_directories(tmp);
    const char* saved = std::getenv("TMPDIR");
    // Copied into a string at once, because setenv() may invalidate the pointer that getenv()
    // returned.
    const std::optional<std::string> savedValue = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // The child takes over the environment at the fork, inside this constructor, so TMPDIR can be
    // put back directly afterwards. The piped input stays open for the whole test, so only the
    // signal can stop the worker.
    Background worker({"run", job(kFullJob), "--port", port("scan1"), "--worker"}, tmp_ / "worker.out", true);
    // A variable that was not set is removed again rather than left empty, which would not be the
    // same state.
    if (savedValue)
        ::setenv("TMPDIR", savedValue->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(waitForText(tmp_ / "scan1.log", "WriteData", 20));
    // Its folder, with a copy of each of the job's three files.
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(tmp)) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].filename().string().rfind("scanlink-run-", 0), 0u) << folders[0];
    EXPECT_EQ(std::distance(fs::directory_iterator(folders[0]), fs::directory_iterator()), 3);

    worker.terminate();
    // 130 is 128 + 2, the usual code for an end by SIGINT, though SIGTERM was sent. wait() gives
    // -1 for death by a signal, so this also shows that the worker caught it and exited by itself.
    EXPECT_EQ(worker.wait(20), 130);
    // The message is evaluated only if the check fails, that is, when the folder has an entry for
    // the iterator to point at.
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

// The worker mode, which Windows starts once per port in place of a fork:
// the port's events as JSON lines on standard output, and the end of its
// standard input (the parent gone) taken as an interruption.
TEST_F(RunJob, AWorkerProcessReportsEventLinesAndStopsAfterTheStepWhenItsParentGoes) {
    // A worker serves one port, and starting it without any is a usage error.
    EXPECT_EQ(scanlink({"run", job(kFullJob), "--worker"}).code, 2);

    emulator("scan1", "Q580", {"--fault", "WriteData#*:delay=2"});
    Background worker({"run", job(kFullJob), "--port", port("scan1"), "--worker"}, tmp_ / "worker.out", true);
    ASSERT_TRUE(waitForText(tmp_ / "scan1.log", "WriteData", 20));
    // No signal is sent here: the end of input alone has to make the worker stop after the current
    // step.
    worker.closeInput();
    // The worker exits with 0 although the job was cut, where an ordinary interrupted run gives 1;
    // the outcome travels in its last event instead.
    EXPECT_EQ(worker.wait(60), 0);

    std::vector<json> events;
    const std::string out = e2e::readText(tmp_ / "worker.out");
    // Takes only lines closed by a newline; a tail without one is left out rather than parsed.
    for (size_t at = 0, eol; (eol = out.find('\n', at)) != std::string::npos; at = eol + 1)
        events.push_back(json::parse(out.substr(at, eol - at)));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& e) {
        return e.value("e", "") == "step" && e.value("step", "") == "write Q580.EXE";
    })) << out;
    // The final event carries the port's result in the same form as a line of --json, so stepOf()
    // works on it too.
    const json& done = events.back();
    ASSERT_EQ(done.value("e", ""), "done") << out;
    EXPECT_EQ(done["result"]["port"], port("scan1"));
    EXPECT_EQ(stepOf(done["result"], "write Q580.EXE")["result"], "ok") << out;
    EXPECT_EQ(done["result"]["cut_at"], "write Q580T.DAT") << out;
    EXPECT_EQ(fs::file_size(store("scan1") / "Q580.EXE"), q580.files[0].regionSize);
    EXPECT_FALSE(fs::exists(store("scan1") / "Q580T.DAT"));
}

TEST_F(RunJob, WatchProvisionsAScannerThatAppearsLaterAndAgainWhenReplugged) {
    Background run({"run", job(kFullJob), "--watch", "--port", (tmp_ / "late*").string(), "--json"},
                   tmp_ / "run.out");
    // Lets the watch begin while no port fits the pattern, so that the emulator started next
    // really is a late arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    Emulator& first = emulator("late1", "Q580");
    ASSERT_TRUE(waitForText(tmp_ / "run.out", "\"ok\":true", 60)) << e2e::readText(tmp_ / "run.out");
    // Unplugged and plugged in again (a fresh scanner on the same port): it
    // gets the job too.
    first.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // After the stop and before the restart: with its store gone, the emulator comes back as a
    // scanner without files, and the size checked at the end can only come from the second run.
    fs::remove_all(store("late1"));
    emulator("late1", "Q580");
    bool again = false;
    for (int i = 0; i < 1200 && !again; ++i) {
        const std::string out = e2e::readText(tmp_ / "run.out");
        // Looks for a second success behind the first, since the first stays in the file. With
        // none at all, npos + 1 wraps to 0, the search starts from the beginning and again finds
        // nothing. The 1200 rounds of 50 ms make at least 60 seconds.
        again = out.find("\"ok\":true", out.find("\"ok\":true") + 1) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(again) << e2e::readText(tmp_ / "run.out");
    run.interrupt();
    // An interruption is how a watch ends, so with no job in progress it gives 0, unlike a job
    // that was cut.
    EXPECT_EQ(run.wait(30), 0);
    const JsonRun r = parseLines(e2e::readText(tmp_ / "run.out"));
    EXPECT_TRUE(r.ports.at(port("late1"))["ok"]);
    EXPECT_TRUE(r.summary["ok"]);
    EXPECT_EQ(fs::file_size(store("late1") / "Q580.EXE"), q580.files[0].regionSize);
}

// A run held to some ports by its parent (the hidden --only-port, as
// scanlink ui passes it) opens no other: the port outside is that port's
// failed result, said in the JSON and on the display, and its scanner is
// never linked with; the ports inside run as usual.
TEST_F(RunJob, APortOutsideTheOnesItWasHeldToIsNeverOpened) {
    emulator("inside", "Q580");
    emulator("outside", "Q580");
    const std::string before = log("outside");
    const std::string refused = "not a port this run may open: " + port("outside");
    const Outcome r = scanlink({"run", job(kFullJob), "--port", port("inside"), "--port", port("outside"), "--json",
                                "--only-port", (tmp_ / "ins*").string()});
    EXPECT_EQ(r.code, 1) << r.err;
    const JsonRun run = parseLines(r.out);
    EXPECT_TRUE(run.ports.at(port("inside"))["ok"]) << r.out;
    EXPECT_EQ(run.ports.at(port("outside")).value("error", ""), refused) << r.out;
    EXPECT_EQ(run.summary["failed"], json::array({port("outside")})) << r.out;
    // Shown as people see it, too.
    const Outcome shown = scanlink({"run", job(kFullJob), "--port", port("outside"), "--only-port", port("inside")});
    EXPECT_EQ(shown.code, 1) << shown.err;
    EXPECT_NE(shown.out.find(refused), std::string::npos) << shown.out;
    EXPECT_EQ(log("outside"), before);
    EXPECT_FALSE(fs::exists(store("outside") / "Q580.EXE"));
}

// A watch held to some ports takes up none that comes outside them: it
// says so once as that port's result, and provisions the others.
TEST_F(RunJob, AWatchTakesUpNoPortOutsideTheOnesItWasHeldTo) {
    Background run({"run", job(kFullJob), "--watch", "--port", (tmp_ / "late*").string(), "--json", "--only-port",
                    port("late1")},
                   tmp_ / "run.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    emulator("late2", "Q580");
    emulator("late1", "Q580");
    const std::string refused = "not a port this run may open: " + port("late2");
    ASSERT_TRUE(waitForText(tmp_ / "run.out", "\"ok\":true", 60)) << e2e::readText(tmp_ / "run.out");
    ASSERT_TRUE(waitForText(tmp_ / "run.out", refused, 10)) << e2e::readText(tmp_ / "run.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    run.interrupt();
    EXPECT_EQ(run.wait(30), 1);
    const std::string out = e2e::readText(tmp_ / "run.out");
    const JsonRun r = parseLines(out);
    EXPECT_TRUE(r.ports.at(port("late1"))["ok"]) << out;
    EXPECT_EQ(r.ports.at(port("late2")).value("error", ""), refused) << out;
    // Said once, although the port stays.
    EXPECT_EQ(out.find(refused), out.rfind(refused)) << out;
    EXPECT_FALSE(changed("late2")) << log("late2");
    EXPECT_FALSE(fs::exists(store("late2") / "Q580.EXE"));
}

// The port goes away under a transfer (the emulator hangs up its side, as
// an unplugged adapter's driver does): the message names the port as gone
// beside the library's, and the JSON gives the system's reason; a single
// command says the same.
TEST_F(RunJob, AVanishedPortIsNamedWithTheSystemsReason) {
    const std::string gone = "disappeared (adapter unplugged?): " + std::string(std::strerror(EIO));
    emulator("gone-run", "Q580", {"--fault", "Delete_File#1:hangup"});
    const Outcome r = scanlink({"run", job(kFullJob), "--port", port("gone-run"), "--retries", "0", "--json"});
    EXPECT_EQ(r.code, 1) << r.err;
    const JsonRun run = parseLines(r.out);
    ASSERT_EQ(run.ports.count(port("gone-run")), 1u) << r.out;
    const json& result = run.ports.at(port("gone-run"));
    EXPECT_NE(result.value("error", "").find("Delete file fail!; the port " + port("gone-run") + " " + gone),
              std::string::npos)
        << result.dump();
    EXPECT_EQ(result["port_gone"].value("system_error", 0), EIO) << result.dump();
    EXPECT_EQ(result["port_gone"].value("reason", ""), std::strerror(EIO)) << result.dump();

    emulator("gone-write", "Q580", {"--fault", "Delete_File#1:hangup"});
    const Outcome w = scanlink({"--port", port("gone-write"), "--model", "Q580", "--json", "write", "0",
                                (tmp_ / "prog.bin").string()});
    EXPECT_EQ(w.code, 1) << w.err;
    EXPECT_NE(w.err.find("write failed: Delete file fail!; the port " + port("gone-write") + " " + gone),
              std::string::npos)
        << w.err;
    EXPECT_EQ(w.json()["port_gone"].value("system_error", 0), EIO) << w.out;

    // A failure on a port that stays (the device refuses) says nothing of the kind.
    emulator("refuses", "Q580", {"--fault", "Delete_File#1:error=0x8E"});
    const Outcome d = scanlink({"--port", port("refuses"), "--model", "Q580", "--json", "write", "0",
                                (tmp_ / "prog.bin").string()});
    EXPECT_EQ(d.code, 1) << d.err;
    EXPECT_EQ(d.err.find("disappeared"), std::string::npos) << d.err;
    EXPECT_FALSE(d.json().contains("port_gone")) << d.out;
}

// A labels file names cradles: a key that is a link to the port's device
// (as udev's /dev/serial/by-path names are) labels that port in the
// display, the summary and the JSON, which keeps the port too. A bad labels
// file is refused before anything is sent.
TEST_F(RunJob, ALabelNamesTheCradleEverywhereAndTheJsonKeepsThePort) {
    emulator("scan1", "Q580");
    emulator("scan2", "Q580");
    fs::create_directories(tmp_ / "by-path");
    const fs::path byPath = tmp_ / "by-path" / "pci-0000:00:14.0-usb-0:1.4:1.0-port0";
    fs::create_symlink(port("scan1"), byPath);
    const std::string text = "\"" + byPath.string() + "\" = \"Cradle 3\"\n\"1-9.9:1.0\" = \"Cradle 9\"\n";
    e2e::writeBytes(tmp_ / "labels.toml", std::vector<uint8_t>(text.begin(), text.end()));
    const std::string clockJob = job("model = \"Q580\"\nclock = \"now\"\n");

    const Outcome plain = scanlink({"run", clockJob, "--port", port("scan1"), "--port", port("scan2"), "--labels",
                                    (tmp_ / "labels.toml").string()});
    EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("Cradle 3: clock\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\nCradle 3  Q580  ok"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\n" + port("scan2") + "  Q580  ok"), std::string::npos) << plain.out;  // no label
    EXPECT_EQ(plain.out.find(port("scan1")), std::string::npos) << plain.out;

    const Outcome r = scanlink({"run", clockJob, "--port", port("scan1"), "--port", port("scan2"), "--labels",
                                (tmp_ / "labels.toml").string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    const JsonRun run = parseLines(r.out);
    ASSERT_EQ(run.ports.count(port("scan1")), 1u) << r.out;
    EXPECT_EQ(run.ports.at(port("scan1")).value("label", ""), "Cradle 3") << r.out;
    EXPECT_EQ(run.ports.at(port("scan1")).value("name", ""), "Cradle 3") << r.out;
    EXPECT_FALSE(run.ports.at(port("scan2")).contains("label")) << r.out;
    EXPECT_EQ(run.ports.at(port("scan2")).value("name", ""), port("scan2")) << r.out;

    e2e::writeBytes(tmp_ / "bad.toml", {'x', ' ', '=', ' ', '3', '\n'});
    const Outcome bad = scanlink({"run", clockJob, "--port", port("scan1"), "--labels", (tmp_ / "bad.toml").string()});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("labels file " + (tmp_ / "bad.toml").string() + ": line 1: 'x' must be a label"),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(bad.out.find("clock"), std::string::npos) << bad.out;  // nothing was started
}

}  // namespace
