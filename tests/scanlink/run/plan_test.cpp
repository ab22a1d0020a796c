// A dry run's plan, read from a program head and a job's files on disk: the
// program's text and match word come from their places in the head, and a
// program file's own match word from the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run/plan.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = scan::models;
using nlohmann::json;
using scanlink::dryRunPlan;
using scanlink::Job;
using scanlink::JobWrite;

// A head whose text is "SHOP1 Q580" (bytes 2 to 39), printable bytes just
// outside it, and the match word 0x1234 at byte 48.
m::Head shopHead() {
    m::Head h{};
    h[0] = 0x01;
    h[1] = 'Y';  // before the text
    const std::string text = "SHOP1 Q580";
    for (size_t i = 0; i < text.size(); ++i) h[2 + i] = static_cast<uint8_t>(text[i]);
    h[20] = 0x07;  // not printable, and followed by nothing printable: trimmed
    h[40] = 'Z';   // the type byte, after the text
    h[48] = 0x34;
    h[49] = 0x12;
    h[50] = 0xAB;  // the second match word: not shown
    return h;
}

class DryRunPlan : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("scanlink-plan-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    JobWrite file(int index, const std::string& name, const std::vector<uint8_t>& bytes, std::string pin = "") {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        JobWrite w;
        w.index = index;
        w.file = name;
        w.path = path;
        w.size = bytes.size();
        w.readable = true;
        w.sha256 = std::move(pin);
        return w;
    }
    fs::path dir_;
};

TEST_F(DryRunPlan, ShowsTheProgramOnTheScannerFromItsHead) {
    Job job;
    const json plan = dryRunPlan(shopHead(), job, m::kQ580);
    EXPECT_EQ(plan["program"], "SHOP1 Q580") << plan.dump();
    EXPECT_EQ(plan["program_match_code"], "0x1234") << plan.dump();
    EXPECT_EQ(plan["writes"], json::array());
    EXPECT_EQ(plan["verify"], false);
    EXPECT_FALSE(plan.contains("clock"));
}

TEST_F(DryRunPlan, AScannerWithoutAProgramHasNone) {
    Job job;
    job.verify = true;
    const json plan = dryRunPlan(std::nullopt, job, m::kQ580);
    EXPECT_TRUE(plan.contains("program") && plan["program"].is_null()) << plan.dump();
    EXPECT_FALSE(plan.contains("program_match_code"));
    EXPECT_EQ(plan["verify"], true);
}

TEST_F(DryRunPlan, EachWriteSaysItsFileRowHashAndAProgramFilesMatchWord) {
    std::vector<uint8_t> program(64, 0);
    program[48] = 0xCD;
    program[49] = 0xAB;
    Job job;
    job.clock = "1234567";
    job.writes.push_back(file(0, "prog.exe", program));
    job.writes.push_back(file(1, "abc.dat", {'a', 'b', 'c'},
                              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A program file too short for its match word has none.
    job.writes.push_back(file(0, "short.exe", std::vector<uint8_t>(49, 0xFF)));
    const json plan = dryRunPlan(std::nullopt, job, m::kQ580);
    ASSERT_EQ(plan["writes"].size(), 3u) << plan.dump();
    const json& exe = plan["writes"][0];
    EXPECT_EQ(exe["index"], 0);
    EXPECT_EQ(exe["file"], job.writes[0].path.string());
    EXPECT_EQ(exe["bytes"], 64);
    EXPECT_EQ(exe["device_file"], m::kQ580.files[0].fileName());
    EXPECT_EQ(exe["address"], m::kQ580.files[0].address);
    EXPECT_EQ(exe["region"], m::kQ580.files[0].regionSize);
    EXPECT_EQ(exe["match_code"], "0xABCD");
    EXPECT_EQ(exe["pinned"], false);
    const json& dat = plan["writes"][1];
    EXPECT_EQ(dat["device_file"], m::kQ580.files[1].fileName());
    EXPECT_EQ(dat["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(dat["pinned"], true);
    EXPECT_FALSE(dat.contains("match_code")) << "only a program file has one";
    EXPECT_FALSE(plan["writes"][2].contains("match_code")) << plan["writes"][2].dump();
    EXPECT_EQ(plan["clock"], 1234567);
}

}  // namespace
