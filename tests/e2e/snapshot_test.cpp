// scanlink snapshot and the SHA-256 pins of a job: a configured emulator
// (a golden unit) read into a folder, its job run on a blank emulator, the
// stores compared byte for byte; pinned files that changed refused before
// anything reaches a scanner. scanlink and scansim run as processes, as a
// user runs them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Emulator;
using e2e::Outcome;
using nlohmann::json;

// The files of a folder, by name, with their bytes.
std::map<std::string, std::vector<uint8_t>> filesIn(const fs::path& dir) {
    // Being sorted by name, two such maps compare equal whatever order the iterator yields.
    // Subfolders are skipped, and a folder that doesn't exist makes directory_iterator throw.
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = e2e::readBytes(entry.path());
    return files;
}

// Fixture in which a single name stands for an emulator: port(), store() and log() each derive a
// path under tmp_ from it, so a test passes names around and never paths. The emulators belong to
// this class and tmp_ is inherited, so they are destroyed before the folder they work in.
class Snapshot : public e2e::ScanlinkCli {
protected:
    void SetUp() override {
        // A fatal failure here keeps gtest from running the test body.
        ASSERT_FALSE(tmp_.path().empty());
        e2e::writeBytes(tmp_ / "prog.bin", e2e::programFile(9000, 0x0015, 1));
        // The pin tests flip bytes 0 and 700 of this file, so it has to stay longer than 700
        // bytes.
        e2e::writeBytes(tmp_ / "t.dat", e2e::pattern(1500, 2));
        e2e::writeBytes(tmp_ / "s.dat", e2e::pattern(300, 3));
    }

    // Starts an emulator under `name` and keeps it until the test ends. The returned reference
    // survives later calls, because the vector holds pointers and only those move when it grows.
    Emulator& emulator(const std::string& name, const std::string& model) {
        emulators_.push_back(std::make_unique<Emulator>(model, store(name), port(name), std::vector<std::string>{"-v"},
                                                        tmp_ / (name + ".log")));
        // EXPECT rather than ASSERT, since a fatal assertion can only stand in a function that
        // returns void.
        EXPECT_TRUE(emulators_.back()->ready()) << log(name);
        return *emulators_.back();
    }
    std::string port(const std::string& name) const { return (tmp_ / name).string(); }
    fs::path store(const std::string& name) const { return tmp_ / (name + "-store"); }
    std::string log(const std::string& name) const { return e2e::readText(tmp_ / (name + ".log")); }

    // Writes a file into the emulator through scanlink.
    void load(const std::string& name, int index, const std::string& file) {
        const Outcome r = run({"--port", port(name), "write", std::to_string(index), path(file)});
        // A failure leaves only this helper; the calling test goes on.
        ASSERT_EQ(r.code, 0) << r.err;
    }

    std::vector<std::unique_ptr<Emulator>> emulators_;
};

// For each model, a golden emulator is filled and snapshotted, the folder is checked against the
// golden store and the job's text, and the job is then run on a blank emulator whose store must
// end up equal.
TEST_F(Snapshot, AGoldenUnitsSnapshotMakesABlankScannerTheSameByteForByte) {
    struct Case {
        const char* model;
        std::vector<std::pair<int, std::string>> files;  // index, PC file, in the order written
        bool clock;
        bool folderExists;  // an empty folder made beforehand
    };
    // The Q580 row leaves indexes 2 and 3 empty, so the snapshot has to step over table entries
    // without a file. The K410 row covers a model without a clock and a folder that exists but is
    // empty.
    const Case cases[] = {
        {"Q580", {{0, "prog.bin"}, {1, "t.dat"}, {4, "s.dat"}}, true, false},
        {"K410", {{0, "prog.bin"}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // Both rows share one temporary folder, so the model in the name keeps their ports, stores
        // and logs apart.
        const std::string golden = std::string("golden-") + c.model;
        const std::string blank = std::string("blank-") + c.model;
        emulator(golden, c.model);
        emulator(blank, c.model);
        // The program at index 0 has to go first: a data file takes its head from the program on
        // the device and is refused without one.
        for (const auto& [index, file] : c.files) load(golden, index, file);
        const fs::path dir = tmp_ / (std::string("snap-") + c.model);
        if (c.folderExists) fs::create_directory(dir);

        const Outcome snap = run({"--port", port(golden), "--json", "snapshot", dir.string()});
        ASSERT_EQ(snap.code, 0) << snap.err;
        // The folder holds exactly the scanner's files and the job.
        auto held = filesIn(dir);
        const auto goldenFiles = filesIn(store(golden));
        // One more than the store for job.toml, so the Q580 row expects 3 + 1 = 4 files. With the
        // size fixed, the loop below also rules out a file that doesn't belong.
        ASSERT_EQ(held.size(), goldenFiles.size() + 1);
        for (const auto& [name, bytes] : goldenFiles) {
            // Must stop before held[name], which would insert an empty entry for a missing name.
            ASSERT_TRUE(held.contains(name)) << name;
            EXPECT_EQ(held[name], bytes) << name;
        }
        const json report = snap.json();
        EXPECT_EQ(report["model"], c.model);
        ASSERT_EQ(report["files"].size(), c.files.size());

        // The job names every file with its SHA-256, in table order, and the
        // clock where the model has one.
        const std::string jobText = e2e::readText(dir / "job.toml");
        EXPECT_NE(jobText.find(std::string("model = \"") + c.model + "\""), std::string::npos) << jobText;
        EXPECT_NE(jobText.find("verify = true"), std::string::npos) << jobText;
        // Compares two truth values, so the clock line must be there for the Q580 and must be
        // missing for the K410.
        EXPECT_EQ(jobText.find("clock = \"now\"") != std::string::npos, c.clock) << jobText;
        // Offset of the previous pin. Each new one has to lie strictly after it, which proves the
        // order and not just the presence.
        size_t at = 0;
        for (const json& f : report["files"]) {
            const std::string name = f["device_file"];
            // The hash is computed from the file in the folder, not taken from the report, so the
            // job, the report and the bytes are checked against each other. The sha256 line must
            // directly follow its file line.
            const std::string pin = "file = \"" + name + "\"\nsha256 = \"" + e2e::sha256Of(dir / name) + "\"";
            const size_t found = jobText.find(pin);
            ASSERT_NE(found, std::string::npos) << pin << "\n" << jobText;
            EXPECT_GT(found, at) << "files out of table order";
            at = found;
            EXPECT_EQ(f["sha256"], e2e::sha256Of(dir / name));
        }

        // Works on a blank scanner only because the job keeps table order: the program is there by
        // the time the data files need its head.
        const Outcome restore = run({"run", (dir / "job.toml").string(), "--port", port(blank), "--json"});
        ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
        if (c.clock) {
            EXPECT_NE(restore.out.find("\"clock\""), std::string::npos) << restore.out;
        }
        EXPECT_NE(restore.out.find("\"verify "), std::string::npos) << restore.out;
        // Compares names as well as bytes, so a file too many on the blank scanner fails too.
        EXPECT_EQ(filesIn(store(blank)), goldenFiles);
    }
}

// The golden scanner holds a file, so a refusal can't come from having nothing to read. The log is
// copied after the load and must not grow while the three targets are tried.
TEST_F(Snapshot, AFolderThatHoldsAnythingIsRefusedBeforeTheScannerIsAsked) {
    emulator("golden", "Q580");
    load("golden", 0, "prog.bin");
    const std::string before = log("golden");

    fs::create_directory(tmp_ / "mine");
    // Carries the name the snapshot gives its own job, so a missing check would show as lost
    // content.
    e2e::writeBytes(tmp_ / "mine" / "job.toml", {'m', 'i', 'n', 'e'});
    fs::create_directory(tmp_ / "nested");
    // Holds a folder but no file: the emptiness check has to count subfolders too.
    fs::create_directory(tmp_ / "nested" / "sub");
    struct Case {
        std::string dir;
        const char* message;
    };
    const Case cases[] = {
        {path("mine"), "is not empty"},
        {path("nested"), "is not empty"},
        {path("prog.bin"), "is not a folder"},
    };
    for (const Case& c : cases) {
        const Outcome r = run({"--port", port("golden"), "snapshot", c.dir});
        // Exit code 2 stands for a refusal before any scanner is asked; the failures met at the
        // scanner in the next test give 1.
        EXPECT_EQ(r.code, 2) << c.dir;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(e2e::readText(tmp_ / "mine" / "job.toml"), "mine");
    EXPECT_EQ(e2e::readBytes(tmp_ / "prog.bin"), e2e::programFile(9000, 0x0015, 1));
    EXPECT_TRUE(fs::exists(tmp_ / "nested" / "sub"));
    EXPECT_EQ(log("golden"), before) << "the scanner was asked";
}

// Covers both ways a snapshot ends with nothing to keep: a scanner without files, and a read that
// breaks off after one file has already been saved.
TEST_F(Snapshot, AScannerWithNoFilesOrAReadThatFailsLeavesNoFolderBehind) {
    emulator("empty", "Q580");
    const Outcome none = run({"--port", port("empty"), "snapshot", path("snap")});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("holds no files"), std::string::npos) << none.err;
    EXPECT_FALSE(fs::exists(tmp_ / "snap"));

    // The second file's read fails (Read_File: the program's head, the
    // program, the table's head, then the table): the program already read
    // goes again, and so does the folder the snapshot made; an empty folder
    // the user made stays.
    for (const bool made : {false, true}) {
        // The pass without a folder has to come first, because the folder made by the second pass
        // stays behind.
        const std::string name = made ? "faulty2" : "faulty1";
        fs::create_directories(store(name));
        // Copied straight into the store rather than sent with load(), so no exchange of a write
        // precedes the snapshot and the fault's count of Read_File starts with the snapshot's own
        // reads.
        fs::copy_file(tmp_ / "prog.bin", store(name) / "Q580.EXE");
        fs::copy_file(tmp_ / "t.dat", store(name) / "Q580T.DAT");
        // Built by hand because emulator() has no way to pass a fault.
        emulators_.push_back(std::make_unique<Emulator>("Q580", store(name), port(name),
                                                        std::vector<std::string>{"--fault", "Read_File#4:error=0x88"},
                                                        tmp_ / (name + ".log")));
        ASSERT_TRUE(emulators_.back()->ready());
        if (made) fs::create_directory(tmp_ / "snap");
        const Outcome failed = run({"--port", port(name), "snapshot", path("snap")});
        EXPECT_EQ(failed.code, 1) << failed.err;
        EXPECT_NE(failed.err.find("read of Q580T.DAT failed"), std::string::npos) << failed.err;
        EXPECT_NE(failed.err.find("not kept"), std::string::npos) << failed.err;
        EXPECT_EQ(fs::exists(tmp_ / "snap"), made);
        if (made) {
            EXPECT_TRUE(fs::is_empty(tmp_ / "snap"));
        }
    }
}

// A pinned job: prog.bin and t.dat with their SHA-256, in jobs/job.toml.
class Pins : public Snapshot {
protected:
    // Writes the job and returns its path; a second call overwrites the first job. The file
    // entries start with ../ because they are resolved from the job's folder. s.dat has no pin,
    // which gives the tests an unpinned file to compare with.
    std::string pinnedJob(const std::string& progPin, const std::string& tPin) {
        fs::create_directories(tmp_ / "jobs");
        const std::string text = "model = \"Q580\"\nverify = true\nclock = \"now\"\n"
                                 "[[write]]\nindex = 0\nfile = \"../prog.bin\"\nsha256 = \"" + progPin + "\"\n"
                                 "[[write]]\nindex = 1\nfile = \"../t.dat\"\nsha256 = \"" + tPin + "\"\n"
                                 "[[write]]\nindex = 2\nfile = \"../s.dat\"\n";
        e2e::writeBytes(tmp_ / "jobs" / "job.toml", std::vector<uint8_t>(text.begin(), text.end()));
        return (tmp_ / "jobs" / "job.toml").string();
    }
};

// Runs one job against a loaded and a blank scanner after t.dat has changed, then restores the
// file and runs the same job again to show that only the changed byte stood in the way.
TEST_F(Pins, AChangedFileIsRefusedWithBothHashesAndNoByteReachesAnyScanner) {
    const std::string progSha = e2e::sha256Of(tmp_ / "prog.bin");
    const std::string pinnedT = e2e::sha256Of(tmp_ / "t.dat");
    const std::string job = pinnedJob(progSha, pinnedT);
    emulator("scan1", "Q580");
    emulator("scan2", "Q580");
    load("scan1", 0, "prog.bin");
    const auto storeBefore = filesIn(store("scan1"));
    const std::string log1 = log("scan1");
    const std::string log2 = log("scan2");

    // One byte of t.dat changes after the job was written.
    std::vector<uint8_t> t = e2e::readBytes(tmp_ / "t.dat");
    // The size stays the same, so only the hash can reveal the change. The same XOR further down
    // undoes it.
    t[700] ^= 0x01;
    e2e::writeBytes(tmp_ / "t.dat", t);
    const std::string nowT = e2e::sha256Of(tmp_ / "t.dat");
    ASSERT_NE(nowT, pinnedT);

    // A dry run must refuse as well, and with --json the message still goes to stderr.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--dry-run"}, {"--json"}}) {
        std::vector<std::string> args = {"run", job, "--port", port("scan1"), "--port", port("scan2")};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("has changed since the job pinned it"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(nowT), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(pinnedT), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(progSha), std::string::npos) << "the file that matches is no problem\n" << r.err;
    }
    EXPECT_EQ(log("scan1"), log1) << "bytes reached scan1";
    EXPECT_EQ(log("scan2"), log2) << "bytes reached scan2";
    EXPECT_EQ(filesIn(store("scan1")), storeBefore);
    // prog.bin matches its pin and comes first in the job, so a run that checked each file just
    // before sending it would have left the program here.
    EXPECT_FALSE(fs::exists(store("scan2") / "Q580.EXE"));

    // Put back, the same job runs.
    t[700] ^= 0x01;
    e2e::writeBytes(tmp_ / "t.dat", t);
    const Outcome ok = run({"run", job, "--port", port("scan2")});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    // The 1500 bytes of t.dat are zero-filled to the 2048 bytes of its region.
    EXPECT_EQ(e2e::readBytes(store("scan2") / "Q580T.DAT").size(), 2048u);
}

// The watch has to keep running while the test changes a file and starts an emulator, so it is
// forked here and its output is followed through a file.
TEST_F(Pins, AWatchRefusesAFileChangedAfterItStartedBeforeLinkingTheScannerThatAppears) {
    const std::string pinnedT = e2e::sha256Of(tmp_ / "t.dat");
    const std::string job = pinnedJob(e2e::sha256Of(tmp_ / "prog.bin"), pinnedT);
    // The watch loads the job (its pins hold) and waits for scanners.
    const fs::path out = tmp_ / "watch.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Both streams go to one file, so the parent finds the report on whichever it appears.
        // _exit skips the cleanup the child copied from the parent.
        if (std::freopen(out.c_str(), "w", stdout) == nullptr || std::freopen(out.c_str(), "a", stderr) == nullptr)
            ::_exit(127);
        std::string program = (scanlink::programDir() / "scanlink").string();
        // No shell is involved, so the asterisk reaches scanlink as written and scanlink has to
        // match it against ports that appear later.
        std::string pattern = (tmp_ / "late*").string();
        std::string jobArg = job;
        std::vector<std::string> words = {program, "run", jobArg, "--watch", "--json", "--port", pattern};
        // Points into the strings of `words`, which must not change or go away before execv.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Must come before Reap: fork returns -1 on failure, and kill(-1, SIGKILL) would signal every
    // process the user may signal.
    ASSERT_GT(pid, 0);
    // Ends the watch on each way out of the test, a failed ASSERT included, and collects it so
    // that no zombie stays. As a local it goes before the fixture's emulators and folder.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    // Gives the watch time to load the job while the pins still hold; a change made earlier would
    // be refused at the start, which is another case.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::vector<uint8_t> t = e2e::readBytes(tmp_ / "t.dat");
    t[0] ^= 0x80;
    e2e::writeBytes(tmp_ / "t.dat", t);
    emulator("late1", "Q580");
    bool reported = false;
    // Waits up to 600 x 50 ms = 30 s and stops as soon as a failed result shows up.
    for (int i = 0; i < 600 && !reported; ++i) {
        reported = e2e::readText(out).find("\"ok\":false") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGINT);
    const std::string text = e2e::readText(out);
    ASSERT_TRUE(reported) << text;
    EXPECT_NE(text.find(pinnedT), std::string::npos) << text;
    EXPECT_NE(text.find(e2e::sha256Of(tmp_ / "t.dat")), std::string::npos) << text;
    // The watch asked which model answers; the job never read or changed it.
    for (const char* op : {"Read_File", "Delete_File", "Write_File", "WriteData", "SetRTC"})
        EXPECT_EQ(log("late1").find(op), std::string::npos) << op << "\n" << log("late1");
    EXPECT_FALSE(fs::exists(store("late1") / "Q580.EXE"));
}

// Checks the plan twice, as JSON and as text, with one pin in lower case, one in capitals and one
// file without a pin.
TEST_F(Pins, ADryRunShowsEachFilesHashAndWhetherTheJobPinsIt) {
    const std::string progSha = e2e::sha256Of(tmp_ / "prog.bin");
    const std::string tSha = e2e::sha256Of(tmp_ / "t.dat");
    // A pin in capitals is the same pin.
    std::string upper = tSha;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string job = pinnedJob(progSha, upper);
    emulator("scan1", "Q580");
    const std::string before = log("scan1");

    const Outcome j = run({"run", job, "--port", port("scan1"), "--dry-run", "--json"});
    ASSERT_EQ(j.code, 0) << j.out << j.err;
    json plan;
    // The output is one JSON document per line, so it is cut at the newlines and parsed piece by
    // piece.
    for (size_t at = 0; at < j.out.size();) {
        const size_t eol = j.out.find('\n', at);
        const json line = json::parse(j.out.substr(at, eol - at));
        if (line.contains("plan")) plan = line["plan"];
        at = eol + 1;
    }
    // Without a plan line, `plan` is still null and its "writes" has size 0, so the test stops
    // here before indexing.
    ASSERT_EQ(plan["writes"].size(), 3u) << j.out;
    EXPECT_EQ(plan["writes"][0]["sha256"], progSha);
    EXPECT_EQ(plan["writes"][0]["pinned"], true);
    // The plan shows the hash in lower case, not the capitals the job was written with.
    EXPECT_EQ(plan["writes"][1]["sha256"], tSha);
    EXPECT_EQ(plan["writes"][1]["pinned"], true);
    EXPECT_EQ(plan["writes"][2]["sha256"], e2e::sha256Of(tmp_ / "s.dat"));
    EXPECT_EQ(plan["writes"][2]["pinned"], false);

    const Outcome text = run({"run", job, "--port", port("scan1"), "--dry-run"});
    ASSERT_EQ(text.code, 0) << text.out << text.err;
    EXPECT_NE(text.out.find("sha256 " + tSha + " (pinned by the job, matches)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("sha256 " + e2e::sha256Of(tmp_ / "s.dat") + " (not pinned)"), std::string::npos) << text.out;
    // Read_File is left out of the list, as only changes to the scanner are ruled out. Cutting off
    // `before` limits the search to what these two runs added.
    for (const char* op : {"Delete_File", "Write_File", "WriteData", "SetRTC"})
        EXPECT_EQ(log("scan1").substr(before.size()).find(op), std::string::npos) << op;
}

TEST_F(Pins, APinThatIsNoSha256IsAJobFileError) {
    emulator("scan1", "Q580");
    const std::string before = log("scan1");
    // Near misses of 64 hex digits: one too few, one too many, and the right length with a g in
    // it. An empty pin is an error too and doesn't count as unpinned.
    for (const std::string& pin : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string("")}) {
        const Outcome r = run({"run", pinnedJob(e2e::sha256Of(tmp_ / "prog.bin"), pin), "--port", port("scan1")});
        EXPECT_EQ(r.code, 2) << pin;
        EXPECT_NE(r.err.find("sha256 (line 11): 64 hexadecimal digits"), std::string::npos) << r.err;
    }
    fs::create_directories(tmp_ / "jobs");
    // A bare number is valid TOML, so this reaches the check of the value's type rather than a
    // syntax error.
    const std::string notText = "[[write]]\nindex = 0\nfile = \"../prog.bin\"\nsha256 = 5\n";
    e2e::writeBytes(tmp_ / "jobs" / "number.toml", std::vector<uint8_t>(notText.begin(), notText.end()));
    const Outcome r = run({"run", (tmp_ / "jobs" / "number.toml").string(), "--port", port("scan1")});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("64 hexadecimal digits"), std::string::npos) << r.err;
    EXPECT_EQ(log("scan1"), before);
}

}  // namespace
