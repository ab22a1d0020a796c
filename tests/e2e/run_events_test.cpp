// scanlink run driven by another program: every worker event as a JSON line
// (--events), and interruptions as bytes on standard input
// (--stop-on-input), against standalone emulators. scanlink is started
// through ChildProcess, as such a program starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/child_process.hpp"
#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "sys/host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::Emulator;
using scanlink::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* kJob =
    "model = \"Q580\"\n"
    "[[write]]\nindex = 0\nfile = \"prog.bin\"\n"
    "[[write]]\nindex = 1\nfile = \"t.dat\"\n";

json stepOf(const json& result, const std::string& name) {
    for (const json& st : result["steps"])
        if (st["step"] == name) return st;
    return json();
}

// Waits until `file` holds `text`, up to `seconds`.
bool waitForText(const fs::path& file, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (e2e::readText(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class RunEvents : public e2e::ScanlinkCli {
protected:
    void SetUp() override {
        e2e::writeBytes(tmp_ / "prog.bin", e2e::programFile(9000, 0x0015, 1));
        e2e::writeBytes(tmp_ / "t.dat", e2e::pattern(1500, 2));
        e2e::writeBytes(tmp_ / "job.toml", std::vector<uint8_t>(kJob, kJob + std::string(kJob).size()));
    }
    void emulator(const std::string& name, std::vector<std::string> extra = {}) {
        extra.push_back("-v");
        emulators_.push_back(
            std::make_unique<Emulator>("Q580", tmp_ / (name + "-store"), tmp_ / name, extra, tmp_ / (name + ".log")));
        ASSERT_TRUE(emulators_.back()->ready()) << e2e::readText(tmp_ / (name + ".log"));
    }
    std::string port(const std::string& name) const { return (tmp_ / name).string(); }
    fs::path store(const std::string& name) const { return tmp_ / (name + "-store"); }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
        return ChildProcess::start(scanlink::programDir() / "scanlink", args);
    }
    // Every line the child writes until its output ends (up to a minute).
    static std::vector<std::string> readAll(ChildProcess& child) {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            const ChildProcess::Read got = child.readLine(line, 1s);
            if (got == ChildProcess::Read::End) break;
            if (got == ChildProcess::Read::Line) lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::unique_ptr<Emulator>> emulators_;
};

TEST_F(RunEvents, EveryEventOfEachPortComesAsALineBeforeTheUnchangedResultsAndSummary) {
    // Each block answered late, so that the program downloads report progress.
    emulator("scan-a", {"--fault", "WriteData#*:delay=1"});
    emulator("scan-b", {"--fault", "WriteData#*:delay=1"});
    auto child = start({"run", path("job.toml"), "--port", port("scan-a"), "--port", port("scan-b"), "--json",
                        "--events", "--no-history"});
    const std::vector<std::string> lines = readAll(*child);
    EXPECT_EQ(child->wait(20s), 0);

    std::map<std::string, std::vector<json>> events;  // by port
    std::map<std::string, json> results;               // by port
    std::map<std::string, size_t> doneAt, resultAt;    // line numbers
    json summary;
    for (size_t i = 0; i < lines.size(); ++i) {
        const json j = json::parse(lines[i], nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << lines[i];
        if (j.contains("event")) {
            ASSERT_EQ(j.size(), 3u) << lines[i];
            ASSERT_TRUE(j["event"].is_object()) << lines[i];
            const std::string p = j["port"];
            EXPECT_EQ(j["name"], p) << lines[i];
            events[p].push_back(j["event"]);
            if (j["event"]["e"] == "done") doneAt[p] = i;
        } else if (j.contains("summary")) {
            EXPECT_EQ(i, lines.size() - 1) << "the summary comes last";
            summary = j;
        } else {
            results[j["port"]] = j;
            resultAt[j["port"]] = i;
        }
    }
    for (const char* name : {"scan-a", "scan-b"}) {
        SCOPED_TRACE(name);
        const std::string p = port(name);
        const std::vector<json>& e = events[p];
        ASSERT_FALSE(e.empty());
        auto has = [&](const std::string& kind, const std::string& step) {
            return std::any_of(e.begin(), e.end(), [&](const json& x) {
                return x.value("e", "") == kind && (step.empty() || x.value("step", "") == step);
            });
        };
        EXPECT_TRUE(has("model", ""));
        EXPECT_TRUE(has("step", "write Q580.EXE"));
        EXPECT_TRUE(has("step", "write Q580T.DAT"));
        EXPECT_TRUE(has("progress", ""));
        ASSERT_EQ(e.back().value("e", ""), "done");
        // The worker's own result, before the run named it.
        EXPECT_EQ(e.back()["result"]["port"], p);
        EXPECT_FALSE(e.back()["result"].contains("name"));
        // The result line as a run with --json alone gives it, after the event.
        ASSERT_TRUE(results.contains(p));
        EXPECT_LT(doneAt[p], resultAt[p]);
        EXPECT_EQ(results[p]["ok"], true) << results[p].dump();
        EXPECT_EQ(results[p]["name"], p);
        EXPECT_EQ(stepOf(results[p], "write Q580T.DAT")["result"], "ok") << results[p].dump();
        EXPECT_EQ(results[p]["steps"], e.back()["result"]["steps"]);
    }
    EXPECT_EQ(summary["ok"], true) << summary.dump();
    EXPECT_EQ(summary["scanners"], 2);
    EXPECT_EQ(summary["succeeded"], 2);

    // Without --events the output is the results and summary alone.
    auto plain = start({"run", path("job.toml"), "--port", port("scan-a"), "--json", "--no-history"});
    const std::vector<std::string> plainLines = readAll(*plain);
    EXPECT_EQ(plain->wait(20s), 0);
    ASSERT_EQ(plainLines.size(), 2u);
    EXPECT_EQ(json::parse(plainLines[0])["port"], port("scan-a"));
    EXPECT_EQ(json::parse(plainLines[1])["summary"], true);
}

// One byte on standard input, or its end, is one Ctrl-C: the download in
// progress finishes and nothing more starts; the summary says where the
// job was cut.
TEST_F(RunEvents, OneByteOrTheEndOfInputLetsTheStepFinishAndStartsNothingMore) {
    const struct {
        const char* name;
        bool closeInput;
    } cases[] = {{"one byte", false}, {"the end of input", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("slow-") + (c.closeInput ? "end" : "byte");
        // About two seconds for the program download.
        emulator(name, {"--fault", "WriteData#*:delay=2"});
        auto child = start({"run", path("job.toml"), "--port", port(name), "--json", "--stop-on-input", "--no-history"});
        ASSERT_TRUE(waitForText(tmp_ / (name + ".log"), "WriteData", 20));
        if (c.closeInput)
            child->closeInput();
        else
            ASSERT_TRUE(child->write("x"));
        const std::vector<std::string> lines = readAll(*child);
        EXPECT_EQ(child->wait(20s), 1);
        ASSERT_EQ(lines.size(), 2u);
        const json result = json::parse(lines[0]);
        const json summary = json::parse(lines[1]);
        EXPECT_EQ(stepOf(result, "write Q580.EXE")["result"], "ok") << result.dump();
        EXPECT_EQ(result["cut_at"], "write Q580T.DAT") << result.dump();
        EXPECT_EQ(summary["ok"], false);
        EXPECT_EQ(summary["cut"], json::parse(R"([{"port":")" + port(name) + R"(","step":"write Q580T.DAT"}])"));
        EXPECT_FALSE(summary.contains("device_files_lost")) << summary.dump();
        EXPECT_EQ(fs::file_size(store(name) / "Q580.EXE"), 237568u);
        EXPECT_FALSE(fs::exists(store(name) / "Q580T.DAT"));
    }
}

// Two bytes are Ctrl-C twice: the download in progress stops at once, and
// the scanner is left without the file it was writing. A watch says so as a
// run does (its summary once left such a scanner out: "0 of 0 scanners").
TEST_F(RunEvents, TwoBytesStopTheDownloadInProgressAtOnce) {
    for (const bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "run --watch" : "run");
        const std::string name = watch ? "watched" : "slow";
        emulator(name, {"--fault", "WriteData#*:delay=2"});
        std::vector<std::string> args = {"run",    path("job.toml"),  "--port",      port(name),
                                         "--json", "--stop-on-input", "--no-history"};
        if (watch) args.push_back("--watch");
        auto child = start(args);
        ASSERT_TRUE(waitForText(tmp_ / (name + ".log"), "WriteData", 20));
        ASSERT_TRUE(child->write("xx"));
        const std::vector<std::string> lines = readAll(*child);
        EXPECT_EQ(child->wait(20s), 1);
        ASSERT_EQ(lines.size(), 2u);
        const json result = json::parse(lines[0]);
        const json summary = json::parse(lines[1]);
        EXPECT_EQ(result["cut_at"], "write Q580.EXE") << result.dump();
        EXPECT_EQ(stepOf(result, "write Q580.EXE")["result"], "cut") << result.dump();
        EXPECT_EQ(summary["device_files_lost"][0]["step"], "write Q580.EXE") << summary.dump();
        EXPECT_EQ(summary["cut"][0]["step"], "write Q580.EXE") << summary.dump();
        // Cut short: not the whole region reached the scanner.
        EXPECT_LT(fs::exists(store(name) / "Q580.EXE") ? fs::file_size(store(name) / "Q580.EXE") : 0u, 237568u);
    }
}

}  // namespace
