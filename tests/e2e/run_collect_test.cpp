// scanlink run collecting device files from several emulators at once: the
// PC files' names and bytes, nothing written over, an unchanged second run
// that stores nothing, delete-after only behind a whole copy, a glitch that
// a retry heals, a file the scanner does not hold, Ctrl-C once and twice,
// and kill -9 at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "run_output.hpp"
#include "sys/host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::Emulator;
using e2e::Outcome;

using e2e::JsonRun;
using e2e::parseLines;
using e2e::stepOf;

// Every file under `dir`, by its name relative to it, with its bytes.
std::map<std::string, std::vector<uint8_t>> filesUnder(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().lexically_relative(dir).generic_string()] = e2e::readBytes(e.path());
    return out;
}

// scanlink run in the background, its output in `out` (and out.err), in a
// process group of its own (`killGroup` ends it with its workers).
class Background {
public:
    Background(const std::vector<std::string>& args, const fs::path& out) {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
                std::freopen((out.string() + ".err").c_str(), "w", stderr) == nullptr)
                ::_exit(127);
            std::vector<std::string> words{(scanlink::programDir() / "scanlink").string()};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void interrupt() const { ::kill(pid_, SIGINT); }
    // kill -9 of the run and every worker of it; waits for the run.
    void killGroup() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int wait(int seconds) {
        for (int i = 0; i < seconds * 50; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

bool waitForText(const fs::path& file, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (e2e::readText(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Collect : public e2e::ScanlinkCli {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        fs::create_directories(jobs());
    }
    // A file placed in the job's folder before the run.
    void place(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs::create_directories((jobs() / name).parent_path());
        e2e::writeBytes(jobs() / name, bytes);
    }
    // An emulator NAME holding the given device files (name -> bytes).
    Emulator& emulator(const std::string& name, const std::map<std::string, std::vector<uint8_t>>& files,
                       std::vector<std::string> extra = {}) {
        fs::create_directories(store(name));
        for (const auto& [file, bytes] : files) e2e::writeBytes(store(name) / file, bytes);
        extra.push_back("-v");
        emulators_.push_back(
            std::make_unique<Emulator>("Q580", store(name), tmp_ / name, extra, tmp_ / (name + ".log")));
        EXPECT_TRUE(emulators_.back()->ready()) << e2e::readText(tmp_ / (name + ".log"));
        return *emulators_.back();
    }
    std::string port(const std::string& name) const { return (tmp_ / name).string(); }
    fs::path store(const std::string& name) const { return tmp_ / (name + "-store"); }
    fs::path jobs() const { return tmp_ / "jobs"; }
    std::string job(const std::string& text) {
        const fs::path p = jobs() / "collect.toml";
        e2e::writeBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
        return p.string();
    }
    std::string history() const { return (tmp_ / "history.sqlite3").string(); }

    std::vector<std::unique_ptr<Emulator>> emulators_;
};

const std::vector<uint8_t> kT = e2e::pattern(1500, 11);
const std::vector<uint8_t> kU = e2e::pattern(700, 12);

constexpr const char* kJob =
    "[[read]]\nindex = 1\ninto = \"collected/{port}/{file}\"\n"
    "[[read]]\nindex = 2\ninto = \"collected/{port}/{file}\"\ndelete-after = true\n";

TEST_F(Collect, SeveralScannersEachIntoItsOwnNamesNothingWrittenOverAndAnUnchangedRunStoresNothing) {
    emulator("scan-a", {{"Q580T.DAT", kT}, {"Q580U.DAT", kU}});
    emulator("scan-b", {{"Q580U.DAT", kU}});                                           // no Q580T.DAT
    emulator("scan-c", {{"Q580T.DAT", kT}, {"Q580U.DAT", kU}}, {"--fault", "ReadData#2:drop"});  // a glitch once
    // A file of the same name is there already: it keeps its bytes.
    const std::vector<uint8_t> old = e2e::pattern(99, 1);
    place("collected/scan-a/Q580T.DAT", old);

    const std::string file = job(kJob);
    const Outcome r = run({"run", file, "--port", port("scan-*"), "--json", "--history", history(), "--retries", "2"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const JsonRun first = parseLines(r.out);
    ASSERT_EQ(first.ports.size(), 3u) << r.out;

    const auto files = filesUnder(jobs() / "collected");
    const std::map<std::string, std::vector<uint8_t>> expected = {
        {"scan-a/Q580T.DAT", old},  {"scan-a/Q580T-2.DAT", kT}, {"scan-a/Q580U.DAT", kU},
        {"scan-b/Q580U.DAT", kU},   {"scan-c/Q580T.DAT", kT},   {"scan-c/Q580U.DAT", kU},
    };
    EXPECT_EQ(files, expected);

    // The result names each copy; the file scan-b does not hold is no failure.
    const json& a = first.ports.at(port("scan-a"));
    const json readT = stepOf(a, "read Q580T.DAT");
    EXPECT_EQ(readT["pc_file"], "collected/scan-a/Q580T-2.DAT") << a.dump();
    EXPECT_EQ(readT["size"], kT.size());
    EXPECT_EQ(readT["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(stepOf(a, "delete Q580U.DAT")["note"], "deleted after collection") << a.dump();
    const json& b = first.ports.at(port("scan-b"));
    EXPECT_TRUE(b["ok"]) << b.dump();
    EXPECT_EQ(stepOf(b, "read Q580T.DAT")["note"], "not held: nothing to collect") << b.dump();
    EXPECT_FALSE(stepOf(b, "read Q580T.DAT").contains("pc_file")) << b.dump();
    const json& c = first.ports.at(port("scan-c"));
    EXPECT_GE(stepOf(c, "read Q580T.DAT")["tries"], 2) << c.dump();
    EXPECT_EQ(first.summary["collected"].size(), 5u) << first.summary.dump();

    // delete-after removed U (whole copies of it are on disk), T stays.
    for (const char* name : {"scan-a", "scan-b", "scan-c"}) {
        EXPECT_FALSE(fs::exists(store(name) / "Q580U.DAT")) << name;
        EXPECT_EQ(fs::exists(store(name) / "Q580T.DAT"), std::string(name) != "scan-b") << name;
    }

    // Again: T is what was collected last, U is gone from the scanners.
    const Outcome again = run({"run", file, "--port", port("scan-*"), "--json", "--history", history()});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(filesUnder(jobs() / "collected"), expected);
    const JsonRun second = parseLines(again.out);
    const json t2 = stepOf(second.ports.at(port("scan-a")), "read Q580T.DAT");
    EXPECT_EQ(t2["note"], "skipped as unchanged") << t2.dump();
    EXPECT_EQ(t2["pc_file"], "collected/scan-a/Q580T-2.DAT") << t2.dump();
    EXPECT_EQ(stepOf(second.ports.at(port("scan-a")), "read Q580U.DAT")["note"], "not held: nothing to collect");
    for (const json& f : second.summary["collected"]) EXPECT_TRUE(f.value("skipped", false)) << f.dump();

    // The history says the same.
    const Outcome h = run({"history", "--history", history(), "--json"});
    ASSERT_EQ(h.code, 0) << h.err;
    std::map<std::string, int> steps;
    std::string said;
    const json report = json::parse(h.out);
    for (const json& rec : report["records"]) {
        ++steps[rec["step"].get<std::string>()];
        said += rec["step"].get<std::string>() + "\n";
    }
    EXPECT_EQ(steps["read Q580T.DAT: skipped as unchanged"], 2) << said;
    EXPECT_EQ(steps["delete Q580U.DAT: deleted after collection"], 3) << said;
    EXPECT_EQ(steps["read Q580T.DAT: not held: nothing to collect"], 2) << said;

    // A changed file is stored anew, under the next number.
    const std::vector<uint8_t> changed = e2e::pattern(1500, 77);
    e2e::writeBytes(store("scan-a") / "Q580T.DAT", changed);
    ASSERT_EQ(run({"run", file, "--port", port("scan-a"), "--history", history()}).code, 0);
    EXPECT_EQ(e2e::readBytes(jobs() / "collected" / "scan-a" / "Q580T-3.DAT"), changed);

    // A required file that is not held fails that port.
    const Outcome required = run({"run",
                                  job("[[read]]\nindex = 1\ninto = \"r/{file}\"\nrequired = true\n"),
                                  "--port", port("scan-b"), "--no-history"});
    EXPECT_EQ(required.code, 1) << required.out;
    EXPECT_NE(required.out.find("not held: nothing to collect"), std::string::npos) << required.out;
}

TEST_F(Collect, ADryRunNamesEachFileAndItsPcNameAndChangesNothing) {
    emulator("scan-a", {{"Q580T.DAT", kT}, {"Q580U.DAT", kU}});
    emulator("scan-b", {{"Q580U.DAT", kU}});
    place("collected/scan-a/Q580T.DAT", kT);
    const Outcome r = run({"run", job(kJob), "--port", port("scan-*"), "--dry-run"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("would collect Q580T.DAT (index 1) into collected/scan-a/Q580T-2.DAT"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("would collect Q580U.DAT (index 2) into collected/scan-b/Q580U.DAT"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("then delete Q580U.DAT on the scanner"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Q580T.DAT (index 1) is not held: nothing to collect"), std::string::npos) << r.out;
    EXPECT_EQ(filesUnder(jobs() / "collected").size(), 1u);
    EXPECT_TRUE(fs::exists(store("scan-a") / "Q580U.DAT"));
}

// With no history the last copy is the highest-numbered file under the
// name the template gives.
TEST_F(Collect, WithoutAHistoryTheLastNumberedCopyOnDiskIsTheLastCopy) {
    emulator("scan-a", {{"Q580T.DAT", kT}});
    const std::string file = job("[[read]]\nindex = 1\ninto = \"c/{file}\"\n");
    const std::vector<std::string> args = {"run", file, "--port", port("scan-a"), "--json", "--no-history"};
    const auto noteOf = [&](const Outcome& r) {
        return stepOf(parseLines(r.out).ports.at(port("scan-a")), "read Q580T.DAT").value("note", "");
    };
    Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(noteOf(r), "");
    r = run(args);
    EXPECT_EQ(noteOf(r), "skipped as unchanged") << r.out;
    const std::vector<uint8_t> changed = e2e::pattern(1500, 31);
    e2e::writeBytes(store("scan-a") / "Q580T.DAT", changed);
    r = run(args);
    EXPECT_EQ(noteOf(r), "") << r.out;
    r = run(args);
    EXPECT_EQ(noteOf(r), "skipped as unchanged") << r.out;
    EXPECT_EQ(filesUnder(jobs() / "c"),
              (std::map<std::string, std::vector<uint8_t>>{{"Q580T.DAT", kT}, {"Q580T-2.DAT", changed}}));
}

// A copy that cannot be read back from disk is no whole copy: the device
// file stays. Once it reads (the same bytes), the delete goes ahead.
TEST_F(Collect, ADeviceFileIsDeletedOnlyBehindACopyReadBackWhole) {
    emulator("scan-a", {{"Q580U.DAT", kU}});
    const std::string file = job("[[read]]\nindex = 2\ninto = \"c/{file}\"\ndelete-after = true\n");
    const std::vector<std::string> args = {"run", file, "--port", port("scan-a"), "--json", "--no-history",
                                           "--retries", "0"};
    {
        e2e::FailingReads failing("Q580U", "read");
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const json result = parseLines(r.out).ports.at(port("scan-a"));
        EXPECT_NE(result.value("error", "").find("cannot be read back"), std::string::npos) << result.dump();
        EXPECT_EQ(stepOf(result, "delete Q580U.DAT")["result"], "not run") << result.dump();
    }
    EXPECT_EQ(e2e::readBytes(store("scan-a") / "Q580U.DAT"), kU) << "deleted behind a copy not read back";
    const Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(stepOf(parseLines(r.out).ports.at(port("scan-a")), "read Q580U.DAT")["note"], "skipped as unchanged");
    EXPECT_FALSE(fs::exists(store("scan-a") / "Q580U.DAT"));
    EXPECT_EQ(filesUnder(jobs() / "c"), (std::map<std::string, std::vector<uint8_t>>{{"Q580U.DAT", kU}}));
}

TEST_F(Collect, CtrlCOnceFinishesTheFileAndDeletesNothingTwiceLeavesNoPartialFile) {
    // At 9600 baud the 2 KB region takes about two seconds.
    const std::vector<uint8_t> t = e2e::pattern(2048, 5);
    emulator("slow", {{"Q580T.DAT", t}}, {"--line-baud", "9600"});
    const std::string file =
        job("[[read]]\nindex = 1\ninto = \"collected/{file}\"\ndelete-after = true\nnew-only = false\n");
    const std::vector<std::string> args = {"run", file, "--port", port("slow"), "--no-history"};

    for (int presses : {1, 2}) {
        SCOPED_TRACE(presses);
        const fs::path out = tmp_ / ("ctrl-c-" + std::to_string(presses) + ".out");
        Background run(args, out);
        ASSERT_TRUE(waitForText(out, port("slow") + ": read Q580T.DAT", 20)) << e2e::readText(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (int i = 0; i < presses; ++i) {
            run.interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(run.wait(30), 1) << e2e::readText(out);
        const auto files = filesUnder(jobs() / "collected");
        if (presses == 1) {
            // The file in progress finished, whole; the delete did not start.
            EXPECT_EQ(files, (std::map<std::string, std::vector<uint8_t>>{{"Q580T.DAT", t}}));
            EXPECT_NE(e2e::readText(out).find("interrupted before delete Q580T.DAT"), std::string::npos)
                << e2e::readText(out);
        } else {
            // Stopped at once: no temporary, nothing more under a final name.
            EXPECT_EQ(files.size(), 1u) << "a second copy or a temporary was left";
            EXPECT_EQ(files.count("Q580T.DAT"), 1u);
        }
        EXPECT_EQ(e2e::readBytes(store("slow") / "Q580T.DAT"), t) << "the device file must stay";
    }
}

// kill -9 of the run and its workers at random moments: every file under a
// final name is whole; a temporary may be left (nothing can remove it), but
// only under its hidden ".part" name.
TEST_F(Collect, KillMinusNineAtAnyMomentLeavesEveryFinalNamedFileWhole) {
    const std::vector<uint8_t> t = e2e::pattern(2048, 21);
    const std::vector<uint8_t> u = e2e::pattern(1024, 22);
    emulator("k-a", {{"Q580T.DAT", t}, {"Q580U.DAT", u}}, {"--line-baud", "115200"});
    emulator("k-b", {{"Q580T.DAT", t}, {"Q580U.DAT", u}}, {"--line-baud", "115200"});
    const std::string file = job("[[read]]\nindex = 1\ninto = \"c/{port}/{file}\"\nnew-only = false\n"
                                 "[[read]]\nindex = 2\ninto = \"c/{port}/{file}\"\nnew-only = false\n");
    const std::vector<std::string> args = {"run", file, "--port", port("k-*"), "--no-history"};
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run(args).code, 0);
    const int runMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());

    std::mt19937 random(std::random_device{}());
    constexpr int kLoops = 12;
    int partials = 0;
    for (int loop = 0; loop < kLoops; ++loop) {
        const int delayMs = std::uniform_int_distribution<int>(0, runMs)(random);
        {
            Background killed(args, tmp_ / ("kill-" + std::to_string(loop) + ".out"));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            killed.killGroup();
        }
        for (const auto& [name, bytes] : filesUnder(jobs() / "c")) {
            const std::string base = fs::path(name).filename().string();
            if (base.front() == '.') {
                EXPECT_EQ(fs::path(name).extension(), ".part") << name;
                ++partials;
                continue;
            }
            EXPECT_EQ(bytes, base.rfind("Q580T", 0) == 0 ? t : u) << "loop " << loop << " after " << delayMs
                                                                   << " ms: " << name << " is not whole";
        }
    }
    std::printf("kill -9 of a collect run: %d loops (runs of about %d ms), %d temporaries left\n", kLoops, runMs,
                partials);
}

}  // namespace
