// The last run's collected files as a zip: what a summary line names is
// taken only from inside the jobs folder (a name that climbs out, or one
// from the root, is refused before any file is read), skipped files are
// left out, and each entry has the file's name, size and CRC-32.
#include "ui/collected_zip.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace scanlink::ui;

class CollectedZipTest : public ::testing::Test {
protected:
    // The test's name in the path keeps the tests of this fixture out of each other's folder. The
    // seed can repeat between runs, so whatever an earlier run left there is removed first.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("scanlink-collected-zip-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "jobs" / "collected" / "a");
        put(root_ / "jobs" / "collected" / "a" / "Q580T.DAT", "hello");
        // A real file next to the jobs folder, so a name that climbs out does reach something that
        // could be read.
        put(root_ / "outside.bin", "secret");
    }
    void TearDown() override { fs::remove_all(root_); }
    // Binary mode keeps the sizes exact on every platform. The temporary stream closes at the end
    // of the statement, so the bytes are on file before the test goes on.
    static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    std::string jobs() const { return (root_ / "jobs").string(); }
    // Gives the output of a run as it is read back, one JSON object a line: a scanner's result,
    // then the summary with the collected files.
    static std::string summary(const json& collected) {
        return json{{"port", "A"}, {"ok", true}}.dump() + "\n" +
               json{{"summary", true}, {"ok", true}, {"collected", collected}}.dump() + "\n";
    }
    // The device file is the same for each entry; only the PC name, relative to the jobs folder,
    // tells them apart.
    static json file(const std::string& name, uint64_t size) {
        return {{"port", "A"}, {"device_file", "Q580T.DAT"}, {"pc_file", name}, {"size", size}};
    }
    fs::path root_;
};

TEST_F(CollectedZipTest, NamesOutsideTheJobsFolderAreRefused) {
    for (const std::string& name : std::vector<std::string>{"../outside.bin", "collected/../../outside.bin", (root_ / "outside.bin").string(),
                                   "/outside.bin", ""}) {
        // A good file comes first, so one bad name must refuse the whole zip and not just drop out
        // of it. The size 6 is the true size of outside.bin, which rules out a refusal over a
        // changed size.
        const auto made = collectedZip(summary(json::array({file("collected/a/Q580T.DAT", 5), file(name, 6)})), jobs());
        const auto* refused = std::get_if<CollectedRefusal>(&made);
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(refused->status, 403) << name;
        EXPECT_NE(refused->why.find(": refused"), std::string::npos) << refused->why;
    }
}

TEST_F(CollectedZipTest, TheStoredFilesAreTheEntriesAndSkippedOnesAreLeftOut) {
    // OLD.DAT is never created, so the zip can only be made if a skipped entry is dropped before
    // its file is looked for.
    json skipped = file("collected/a/OLD.DAT", 3);
    skipped["skipped"] = true;
    const auto made = collectedZip(summary(json::array({skipped, file("collected/./a/Q580T.DAT", 5)})), jobs());
    const auto* archive = std::get_if<CollectedZip>(&made);
    // The message is evaluated only when the assertion fails, so std::get does not throw on
    // success.
    ASSERT_TRUE(archive) << std::get<CollectedRefusal>(made).why;
    ASSERT_EQ(archive->layout.entries().size(), 1u);
    const auto& entry = archive->layout.entries()[0];
    // The "./" in the middle of the given name is gone from the entry's name.
    EXPECT_EQ(entry.name, "collected/a/Q580T.DAT");
    EXPECT_EQ(entry.size, 5u);
    EXPECT_EQ(entry.crc, 0x3610A686u);  // CRC-32 of "hello"
    // Local header 30, name 21, stored data 5, central directory header 46, name again 21, end
    // record 22: 145 bytes, with no compression and no extra fields.
    EXPECT_EQ(archive->layout.size(), 30u + 21 + 5 + 46 + 21 + 22);
}

// The status tells the cases apart: 404 when there is nothing to offer, 409 when the size on disk
// (5) is not the one recorded (4), 410 when the file is gone.
TEST_F(CollectedZipTest, WithoutASummaryOrAStoredFileThereIsNoZip) {
    const std::string only = json{{"port", "A"}, {"ok", true}}.dump() + "\n";
    json skipped = file("collected/a/Q580T.DAT", 5);
    skipped["skipped"] = true;
    const struct {
        std::string lines;
        int status;
        std::string why;
    } cases[] = {
        {"", 404, "no run has ended yet: nothing was collected"},
        {only, 404, "no run has ended yet: nothing was collected"},
        {only + json{{"summary", true}, {"ok", true}}.dump() + "\n", 404, "the last run collected no files"},
        {summary(json::array({skipped})), 404, "the last run collected no files"},
        {summary(json::array({file("collected/a/Q580T.DAT", 4)})), 409,
         "collected/a/Q580T.DAT has changed since the run collected it"},
        {summary(json::array({file("collected/a/GONE.DAT", 4)})), 410, "collected/a/GONE.DAT is no longer in the jobs folder"},
    };
    for (const auto& c : cases) {
        const auto made = collectedZip(c.lines, jobs());
        const auto* refused = std::get_if<CollectedRefusal>(&made);
        ASSERT_TRUE(refused) << c.why;
        EXPECT_EQ(refused->status, c.status) << c.why;
        EXPECT_EQ(refused->why, c.why);
    }
}

}  // namespace
