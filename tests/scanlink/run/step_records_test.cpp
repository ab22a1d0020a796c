// The history's records of a run's steps: from a worker's step end, and
// for the step a worker was cut in.
#include <gtest/gtest.h>

#include "run/step_records.hpp"

namespace {

using nlohmann::json;
using namespace scanlink;

// Turns the step a worker reports, or the one it was cut in, into a history record and checks the
// record's fields. Two paths lead there: stepRecord takes a step end read from its JSON line,
// while cutStepRecord has just the step's name and the port's Result to go by. endOf serves the
// first path and reads the line straight into event::StepEnd, without parseEvent. Each test builds
// its own input, so none depends on another.
event::StepEnd endOf(const char* line) { return json::parse(line).get<event::StepEnd>(); }

TEST(RunStepRecords, AStepThatWentWell) {
    const HistoryRecord r = stepRecord(endOf(
        R"({"e":"step_end","step":"write Q580.EXE","result":"ok","tries":2,"seconds":3.5,"time":"2026-05-01T10:00:00.000Z",)"
        R"("error":"","device_file_lost":false,"index":0,"device_file":"Q580.EXE","file":"prog.exe","size":1234,)"
        R"("sha256":"ab12"})"));
    // The line has no such field: stepRecord puts the command in itself, as cutStepRecord does
    // below.
    EXPECT_EQ(r.command, "run");
    EXPECT_EQ(r.step, "write Q580.EXE");
    EXPECT_EQ(r.timeUtc, "2026-05-01T10:00:00.000Z");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.tries, 2);
    EXPECT_DOUBLE_EQ(r.seconds, 3.5);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.errorCode.has_value());
    EXPECT_FALSE(r.deviceFileLost);
    // Index 0 is a real row and must not be taken for no index; the optional keeps the two apart.
    EXPECT_EQ(r.fileIndex, 0);
    EXPECT_EQ(r.deviceFile, "Q580.EXE");
    EXPECT_EQ(r.pcFile, "prog.exe");
    EXPECT_EQ(r.pcSize, 1234u);
    EXPECT_EQ(r.pcSha256, "ab12");
}

// A failed step's record gets a text even when the worker gave none: with an empty error the
// result word takes its place, so the clock step is stored with the error "cut".
TEST(RunStepRecords, AStepThatFailed) {
    const struct {
        const char* what;
        const char* line;
        const char* error;
        std::optional<int64_t> code;
        bool lost;
    } cases[] = {
        {"with a message and the link's error number",
         R"({"e":"step_end","step":"write Q580.EXE","result":"failed","tries":3,"seconds":1.0,"time":"t",)"
         R"("error":"no answer","error_code":-7,"device_file_lost":true})",
         "no answer", -7, true},
        {"without a message: its result says it",
         R"({"e":"step_end","step":"clock","result":"cut","tries":1,"seconds":0.0,"time":"t","error":"",)"
         R"("device_file_lost":false})",
         "cut", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const HistoryRecord r = stepRecord(endOf(c.line));
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.errorCode, c.code) << c.what;
        EXPECT_EQ(r.deviceFileLost, c.lost) << c.what;
        // Neither line has an index or a size, and the record must leave both unset; a 0 would
        // point at the first file.
        EXPECT_FALSE(r.fileIndex.has_value()) << c.what;
        EXPECT_FALSE(r.pcSize.has_value()) << c.what;
    }
}

// With no flag or file field to read, both come from the step's name: "write Q580T.DAT" gives the
// device file Q580T.DAT, and its verb means that the file is lost. A verify gives the file's name
// but no loss, and "link" gives neither.
TEST(RunStepRecords, TheStepAWorkerWasCutIn) {
    Result cut;
    cut.error = "cut during write Q580T.DAT: the scanner is left without Q580T.DAT";
    cut.seconds = 2.25;
    const HistoryRecord write = cutStepRecord("write Q580T.DAT", cut);
    EXPECT_EQ(write.command, "run");
    EXPECT_EQ(write.step, "write Q580T.DAT");
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.error, *cut.error);
    EXPECT_TRUE(write.deviceFileLost);
    EXPECT_EQ(write.deviceFile, "Q580T.DAT");
    EXPECT_DOUBLE_EQ(write.seconds, 2.25);
    // The Result still carries the message about the lost Q580T.DAT, so this also shows that the
    // loss is not taken from the text.
    const HistoryRecord verify = cutStepRecord("verify Q580.EXE", cut);
    EXPECT_FALSE(verify.deviceFileLost) << "a read leaves the device's file";
    EXPECT_EQ(verify.deviceFile, "Q580.EXE");
    const HistoryRecord link = cutStepRecord("link", cut);
    EXPECT_FALSE(link.deviceFileLost);
    EXPECT_EQ(link.deviceFile, "");
}

// A collect job's read and delete: the copy's name, size and hash, and what
// came of the step with the step's name, as `scanlink history` shows it.
TEST(RunStepRecords, ACollectJobsStepsKeepTheCopyAndWhatCameOfThem) {
    const struct {
        const char* line;
        // The text expected in the record, not the line's own: the note is joined to the name, so
        // "read Q580T.DAT" becomes "read Q580T.DAT: skipped as unchanged". Without a note the name
        // stays bare, with no colon after it.
        const char* step;
        const char* pcFile;
    } cases[] = {
        {R"({"e":"step_end","step":"read Q580T.DAT","result":"ok","tries":1,"seconds":0.5,"time":"t","error":"",)"
         R"("device_file_lost":false,"index":1,"device_file":"Q580T.DAT","file":"c/Q580T-2.DAT","size":1500,"sha256":"ab12"})",
         "read Q580T.DAT", "c/Q580T-2.DAT"},
        {R"({"e":"step_end","step":"read Q580T.DAT","result":"ok","tries":1,"seconds":0.5,"time":"t","error":"",)"
         R"("device_file_lost":false,"index":1,"device_file":"Q580T.DAT","file":"c/Q580T.DAT","size":1500,"sha256":"ab12",)"
         R"("note":"skipped as unchanged"})",
         "read Q580T.DAT: skipped as unchanged", "c/Q580T.DAT"},
        {R"({"e":"step_end","step":"delete Q580T.DAT","result":"ok","tries":1,"seconds":0.1,"time":"t","error":"",)"
         R"("device_file_lost":false,"index":1,"device_file":"Q580T.DAT","file":"c/Q580T.DAT","size":1500,"sha256":"ab12",)"
         R"("note":"deleted after collection"})",
         "delete Q580T.DAT: deleted after collection", "c/Q580T.DAT"},
    };
    for (const auto& c : cases) {
        const HistoryRecord r = stepRecord(endOf(c.line));
        EXPECT_TRUE(r.ok) << c.step;
        EXPECT_EQ(r.step, c.step);
        EXPECT_EQ(r.deviceFile, "Q580T.DAT") << c.step;
        EXPECT_EQ(r.pcFile, c.pcFile) << c.step;
        EXPECT_EQ(r.pcSize, 1500u) << c.step;
        EXPECT_EQ(r.pcSha256, "ab12") << c.step;
        // Holds for the delete as well: removing the file once it is collected is no loss.
        EXPECT_FALSE(r.deviceFileLost) << c.step;
    }
    const HistoryRecord notHeld = stepRecord(endOf(
        R"({"e":"step_end","step":"read Q580U.DAT","result":"ok","tries":1,"seconds":0.0,"time":"t","error":"",)"
        R"("device_file_lost":false,"index":2,"device_file":"Q580U.DAT","note":"not held: nothing to collect"})"));
    // The step is ok and has a note but no copy, so the size stays unset; a 0 would read as an
    // empty file collected.
    EXPECT_EQ(notHeld.step, "read Q580U.DAT: not held: nothing to collect");
    EXPECT_EQ(notHeld.pcFile, "");
    EXPECT_FALSE(notHeld.pcSize.has_value());
}

}  // namespace
