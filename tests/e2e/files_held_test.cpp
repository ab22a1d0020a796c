// scanlink files --held: each row of the model's table with what the
// scanner says of it (whether it holds the file, the length it reports, the
// model text and checksum of the file's head), against scansim.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::Emulator;
using e2e::Outcome;

class FilesHeld : public e2e::ScanlinkCli {
protected:
    Emulator& emulator(std::vector<std::string> extra = {}) {
        extra.push_back("-v");
        emulator_ = std::make_unique<Emulator>("Q580", tmp_ / "store", tmp_ / "port", extra, tmp_ / "sim.log");
        EXPECT_TRUE(emulator_->ready()) << e2e::readText(tmp_ / "sim.log");
        return *emulator_;
    }
    std::string port() const { return (tmp_ / "port").string(); }
    std::string log() const { return e2e::readText(tmp_ / "sim.log"); }
    // The requests the emulator logged, in order ("PLink", "Read_File", ...).
    std::vector<std::string> requests() const {
        std::vector<std::string> names;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] != '#') continue;
            const size_t from = line.find(' ') + 1;
            names.push_back(line.substr(from, line.find(' ', from) - from));
        }
        return names;
    }

    // A program whose head's model text is "Q580" alone, and a data file.
    void writeFiles() {
        std::vector<uint8_t> program = e2e::programFile(9000, 0x0015, 5);
        std::fill(program.begin() + 12, program.begin() + 40, uint8_t{0});
        e2e::writeBytes(tmp_ / "program.bin", program);
        e2e::writeBytes(tmp_ / "data.dat", e2e::pattern(1500, 6));
        ASSERT_EQ(run({"--port", port(), "write", "0", path("program.bin")}).code, 0) << log();
        ASSERT_EQ(run({"--port", port(), "write", "1", path("data.dat")}).code, 0) << log();
    }

    std::unique_ptr<Emulator> emulator_;
};

TEST_F(FilesHeld, AnEmptyScannerHoldsNoneOfItsFilesAndIsLinkedOnceForAllRows) {
    emulator();
    const Outcome r = run({"--port", port(), "--model", "Q580", "--json", "files", "--held"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json report = r.json();
    EXPECT_EQ(report["ok"], true);
    ASSERT_EQ(report["files"].size(), 5u) << report.dump();
    for (const json& row : report["files"]) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row["held"], false);
        EXPECT_TRUE(row["held_size"].is_null());
        EXPECT_TRUE(row["head_model"].is_null());
        EXPECT_TRUE(row["head_checksum"].is_null());
    }
    // The table's own fields stay as plain `files` gives them.
    EXPECT_EQ(report["files"][1]["name"], "Q580T");
    EXPECT_EQ(report["files"][1]["size"], 2048);
    // One link, a question per row, one unlink.
    EXPECT_EQ(requests(), (std::vector<std::string>{"PLink", "Read_File", "Read_File", "Read_File", "Read_File",
                                                    "Read_File", "OffLink"}))
        << log();
}

TEST_F(FilesHeld, AProgramAndADataFileWrittenAreHeldWithTheirLengthsAndHeads) {
    emulator();
    writeFiles();
    const Outcome r = run({"--port", port(), "--json", "files", "--held"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json files = r.json()["files"];
    ASSERT_EQ(files.size(), 5u) << files.dump();
    const struct {
        size_t index;
        bool held;
        json size;
        json model;
        json checksum;
    } expected[] = {
        {0, true, 237568, "Q580", 0x19AC01D7u},
        {1, true, 2048, "Q580T", 0x8BEEC5B3u},
        {2, false, nullptr, nullptr, nullptr},
        {3, false, nullptr, nullptr, nullptr},
        {4, false, nullptr, nullptr, nullptr},
    };
    for (const auto& e : expected) {
        const json& row = files[e.index];
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row["index"], e.index);
        EXPECT_EQ(row["held"], e.held);
        EXPECT_EQ(row["held_size"], e.size);
        EXPECT_EQ(row["head_model"], e.model);
        EXPECT_EQ(row["head_checksum"], e.checksum);
    }

    // For people: the same facts in columns of their own.
    const Outcome text = run({"--port", port(), "files", "--held"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("head type  held      size  head model        checksum\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Q580.EXE    0x08004000   237568  0x80       yes    237568  Q580              0x19AC01D7\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Q580T.DAT   0x0803E000     2048  0x93       yes      2048  Q580T             0x8BEEC5B3\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("Q580U.DAT   0x0803E800     2048  0x92       no\n"), std::string::npos) << text.out;
}

TEST_F(FilesHeld, PlainFilesStaysTheTableAloneWithoutAskingTheScanner) {
    emulator();
    writeFiles();
    const size_t before = requests().size();
    const Outcome r = run({"--port", port(), "--model", "Q580", "--json", "files"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json report = r.json();
    for (const json& row : report["files"]) {
        EXPECT_FALSE(row.contains("held")) << row.dump();
        EXPECT_FALSE(row.contains("held_size")) << row.dump();
    }
    EXPECT_EQ(requests().size(), before) << log();
    const Outcome text = run({"--port", port(), "--model", "Q580", "files"});
    EXPECT_NE(text.out.find("index  file        address     region  head type\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("held"), std::string::npos) << text.out;
}

// A head that the scanner fails to give is no answer: the command fails
// and names the file, and the link still ends.
TEST_F(FilesHeld, AHeadTheScannerCannotGiveFailsTheCommandAndNamesTheFile) {
    emulator();
    writeFiles();
    emulator_.reset();
    // The same scanner again, now failing its first block read.
    emulator({"--fault", "ReadData#1:error=0x88"});
    const Outcome r = run({"--port", port(), "--model", "Q580", "--json", "files", "--held"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const json report = r.json();
    EXPECT_EQ(report["ok"], false);
    EXPECT_NE(report["error"].get<std::string>().find("cannot find out whether the scanner holds Q580.EXE"),
              std::string::npos)
        << report.dump();
    EXPECT_EQ(requests().back(), "OffLink") << log();
}

}  // namespace
