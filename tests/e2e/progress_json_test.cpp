// --progress-json: a transfer's progress as JSON lines on standard output
// while it runs, for a program that drives scanlink; then the report as
// without it. Against scansim answering each block late, so that a
// transfer lasts long enough for several lines.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"

namespace {

using nlohmann::json;
using e2e::Emulator;
using e2e::Outcome;

constexpr uint64_t kProgramRegion = 237568;

std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
}

// The progress lines of one transfer each: a transfer's last line says
// 100 percent (a verify's read-back follows its write).
std::vector<std::vector<json>> transfers(const std::vector<json>& progress) {
    std::vector<std::vector<json>> runs(1);
    for (const json& p : progress) {
        if (!runs.back().empty() && runs.back().back()["progress"] == 100) runs.emplace_back();
        runs.back().push_back(p);
    }
    return runs;
}

// Runs scanlink with --progress-json --json and checks its lines: progress
// lines of `count` transfers of `total` bytes each, the percent going up to
// 100 in each, then the report. Returns the transfers' lines.
std::vector<std::vector<json>> checkedTransfers(const Outcome& r, const std::string& command, uint64_t total,
                                                size_t count) {
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<json> lines = jsonLines(r.out);
    if (lines.size() < 2) {
        ADD_FAILURE() << "no progress lines: " << r.out;
        return {};
    }
    // The report comes last, as without the flag.
    const json report = lines.back();
    lines.pop_back();
    EXPECT_EQ(report["command"], command) << r.out;
    EXPECT_EQ(report["ok"], true) << r.out;
    for (const json& p : lines) {
        SCOPED_TRACE(p.dump());
        EXPECT_FALSE(p.is_discarded());
        if (p.is_discarded()) return {};
        EXPECT_EQ(p.size(), 5u);
        const int pct = p["progress"].get<int>();
        EXPECT_GE(pct, 0);
        EXPECT_LE(pct, 100);
        EXPECT_EQ(p["total"], total);
        EXPECT_EQ(p["bytes"], total * static_cast<uint64_t>(pct) / 100);
        EXPECT_GE(p["rate"].get<double>(), 0.0);
        EXPECT_TRUE(p["left"].is_null() || p["left"].get<double>() >= 0.0);
        if (pct == 0) {
            EXPECT_TRUE(p["left"].is_null());
        }
    }
    const auto runs = transfers(lines);
    EXPECT_EQ(runs.size(), count) << r.out;
    for (const auto& run : runs) {
        for (size_t i = 1; i < run.size(); ++i)
            EXPECT_GE(run[i]["progress"].get<int>(), run[i - 1]["progress"].get<int>()) << r.out;
        EXPECT_EQ(run.back()["progress"], 100) << r.out;
        EXPECT_EQ(run.back()["bytes"], total) << r.out;
        EXPECT_EQ(run.back()["left"], 0.0) << r.out;
    }
    return runs;
}

class ProgressJson : public e2e::ScanlinkCli {
protected:
    void SetUp() override { e2e::writeBytes(tmp_ / "program.bin", e2e::programFile(9000, 0x0015, 3)); }
    // `slow`: every block answered 1 ms late, so that a program transfer
    // lasts more than a second.
    void emulator(bool slow) {
        std::vector<std::string> faults;
        if (slow) faults = {"--fault", "WriteData#*:delay=1", "--fault", "ReadData#*:delay=1"};
        emulator_ = std::make_unique<Emulator>("Q580", tmp_ / "store", tmp_ / "port", faults, tmp_ / "sim.log");
        ASSERT_TRUE(emulator_->ready()) << e2e::readText(tmp_ / "sim.log");
    }
    std::string port() const { return (tmp_ / "port").string(); }

    std::unique_ptr<Emulator> emulator_;
};

// A write of more than a second: lines while it runs, at most four a second.
TEST_F(ProgressJson, AWriteGivesLinesWhileItRunsUpTo100PercentAndThenTheReport) {
    emulator(true);
    const Outcome r = run({"--port", port(), "--progress-json", "--json", "write", "0", path("program.bin")});
    const auto runs = checkedTransfers(r, "write", kProgramRegion, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0].size(), 3u) << r.out;
    EXPECT_LT(runs[0].front()["progress"].get<int>(), 100) << r.out;
}

// Reads and verifies report their transfers the same way (one line each
// at least: the last); a verify has two transfers, the write and the read.
TEST_F(ProgressJson, ReadAndVerifyGiveTheirTransfersLinesToo) {
    emulator(false);
    ASSERT_EQ(run({"--port", port(), "write", "0", path("program.bin")}).code, 0);
    checkedTransfers(run({"--port", port(), "--progress-json", "--json", "read", "0", path("back.bin")}), "read",
                     kProgramRegion, 1);
    checkedTransfers(run({"--port", port(), "--progress-json", "--json", "verify", "0", path("program.bin")}),
                     "verify", kProgramRegion, 2);
}

TEST_F(ProgressJson, WithoutTheFlagTheOutputIsTheReportAlone) {
    emulator(false);
    const Outcome r = run({"--port", port(), "--json", "write", "0", path("program.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<json> lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["command"], "write");
}

// A program that drives scanlink asks for the lines; people never see the
// flags in the help.
TEST_F(ProgressJson, TheFlagsForADrivingProgramHaveNoHelpEntry) {
    const Outcome top = run({"--help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_NE(top.out.find("--json"), std::string::npos) << top.out;
    EXPECT_EQ(top.out.find("--progress-json"), std::string::npos) << top.out;
    const Outcome sub = run({"run", "--help"});
    EXPECT_NE(sub.out.find("--dry-run"), std::string::npos) << sub.out;
    for (const char* hidden : {"--events", "--stop-on-input", "--worker"})
        EXPECT_EQ(sub.out.find(hidden), std::string::npos) << hidden << "\n" << sub.out;
}

}  // namespace
