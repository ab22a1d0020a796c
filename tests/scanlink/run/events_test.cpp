// The lines between a run's workers, the run and its driver: each line as
// the programs write it today reads into its type and writes back the same
// JSON, so that a consumer reading one field wrong, or a producer dropping
// or adding one, shows here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/events.hpp"

namespace {

using nlohmann::json;
using namespace scanlink;

// Feeds literal JSON lines through the readers and writers of run/events.hpp and compares what
// comes back with what went in. A table of worker lines goes through parseEvent and eventJson, and
// some of its entries are picked again by position to look at single typed fields. The run's own
// lines are sorted by runLineKind and then read as a Result, a Summary or a DriverEvent. The last
// test builds Result values by hand to check how a lost device file is found from the steps. The
// tests share the constant table and no changing state, so they can run in any order.
struct EventCase {
    const char* what;
    const char* line;  // as a worker writes it
};

// Every kind of event, with the fields a worker writes (and leaves out).
const EventCase kEvents[] = {
    {"model", R"({"e":"model","model":"Q580"})"},
    {"step, first try", R"({"e":"step","step":"link","try":1})"},
    {"step, third try", R"({"e":"step","step":"write Q580.EXE","try":3})"},
    {"progress", R"({"bytes":258048,"e":"progress","pct":42})"},
    {"step end of a link, ok",
     R"({"device_file_lost":false,"e":"step_end","error":"","result":"ok","seconds":0.25,"step":"link",)"
     R"("time":"2026-05-01T10:00:00.000Z","tries":1})"},
    {"step end of a write that failed and lost its file",
     R"({"device_file":"Q580.EXE","device_file_lost":true,"e":"step_end","error":"no answer","error_code":-7,)"
     R"("file":"prog.exe","index":0,"result":"failed","seconds":3.5,"sha256":"ab12","size":1234,)"
     R"("step":"write Q580.EXE","time":"2026-05-01T10:00:01.000Z","tries":3})"},
    {"step end of a write before the copy was made (no size, no hash)",
     R"({"device_file":"Q580T.DAT","device_file_lost":false,"e":"step_end","error":"interrupted","file":"t.dat",)"
     R"("index":3,"result":"cut","seconds":0.0,"step":"write Q580T.DAT","time":"2026-05-01T10:00:02.000Z","tries":0})"},
    {"scratch", R"({"e":"scratch","path":"/tmp/scanlink-run-abc"})"},
    {"waiting", R"({"e":"waiting"})"},
    {"done, ok with every field",
     R"({"e":"done","result":{"model":"K410","ok":true,"port":"/dev/ttyUSB0","seconds":4.5,"steps":[)"
     R"({"result":"ok","seconds":0.1,"step":"link","tries":1},)"
     R"({"failed_tries":["no answer"],"result":"ok","seconds":2.0,"step":"write K410.EXE","tries":2}]}})"},
    {"done, a port gone and a lost file",
     R"({"e":"done","result":{"cut_at":"write Q580.EXE","error":"DEVICE FILE LOST: ...","model":"Q580","ok":false,)"
     R"("port":"/dev/ttyUSB1","port_gone":{"reason":"Input/output error","system_error":5},"seconds":1.0,)"
     R"("steps":[{"device_file_lost":true,"error":"gone","result":"failed","seconds":0.5,"step":"write Q580.EXE",)"
     R"("tries":1},{"result":"not run","seconds":0.0,"step":"clock","tries":0}]}})"},
    {"done, a dry run's plan",
     R"({"e":"done","result":{"dry_run":true,"model":"Q580","ok":true,"plan":{"program":null,"verify":false,)"
     R"("writes":[]},"port":"p","seconds":0.5,"steps":[{"result":"ok","seconds":0.1,"step":"link","tries":1}]}})"},
    {"done, the libraries did not load (no steps, no seconds)",
     R"({"e":"done","result":{"error":"cannot load","ok":false,"port":"COM3"}})"},
    {"scratch with a collected file being made",
     R"({"e":"scratch","partial":"/data/c/.Q580T.DAT.0a1b2c3d4e5f6a7b.part","path":"/tmp/scanlink-run-abc"})"},
    {"step end of a read that collected a file",
     R"({"device_file":"Q580T.DAT","device_file_lost":false,"e":"step_end","error":"","file":"c/A1/Q580T-2.DAT",)"
     R"("index":1,"result":"ok","seconds":0.5,"sha256":"ab12","size":1500,"step":"read Q580T.DAT",)"
     R"("time":"2026-05-01T10:00:03.000Z","tries":1})"},
    {"step end of a read skipped as unchanged",
     R"({"device_file":"Q580T.DAT","device_file_lost":false,"e":"step_end","error":"","file":"c/A1/Q580T.DAT",)"
     R"("index":1,"note":"skipped as unchanged","result":"ok","seconds":0.5,"sha256":"ab12","size":1500,)"
     R"("step":"read Q580T.DAT","time":"2026-05-01T10:00:03.000Z","tries":1})"},
    {"done, a collect job's steps",
     R"({"e":"done","result":{"model":"Q580","ok":true,"port":"p","seconds":1.0,"steps":[)"
     R"({"device_file":"Q580T.DAT","pc_file":"c/Q580T.DAT","result":"ok","seconds":0.5,"sha256":"ab12",)"
     R"("size":1500,"step":"read Q580T.DAT","tries":1},)"
     R"({"device_file":"Q580T.DAT","note":"deleted after collection","pc_file":"c/Q580T.DAT","result":"ok",)"
     R"("seconds":0.1,"sha256":"ab12","size":1500,"step":"delete Q580T.DAT","tries":1},)"
     R"({"device_file":"Q580U.DAT","note":"not held: nothing to collect","result":"ok","seconds":0.0,)"
     R"("step":"read Q580U.DAT","tries":1}]}})"},
};

// An absent field has to stay absent: the write cut before its copy was made has no size, sha256
// or error_code, and writing one of them back as 0, null or an empty string fails here. An error
// that is present but empty, as in the link's step end, has to stay too. So an optional field
// needs an absent state of its own in the type.
TEST(RunLines, EachEventReadsIntoItsTypeAndWritesBackTheSameJson) {
    for (const EventCase& c : kEvents) {
        const json in = json::parse(c.line);
        const std::optional<Event> e = parseEvent(in);
        // ASSERT leaves the whole test at the first line that is refused, since the checks below
        // read through the optional; the entries after it are then not looked at.
        ASSERT_TRUE(e.has_value()) << c.what;
        EXPECT_EQ(eventJson(*e), in) << c.what;
        // JSON equality takes 0 and 0.0 as equal, but their text differs, so the dump also catches
        // a number that changed its type: "seconds":0.0 must not come back as 0. Objects keep
        // their keys sorted, so the order of the fields in a table line plays no part in either
        // check.
        EXPECT_EQ(eventJson(*e).dump(), in.dump()) << c.what;
    }
}

// Entries are taken from kEvents by position: 0 is the model, 2 the third try, 3 the progress, 5
// the write that lost its file, 8 the waiting and 10 the port that went. A new entry put before
// one of these shifts it, so additions go at the end of the table or the numbers here change with
// them.
TEST(RunLines, TheKindOfEachEventIsTheTypeItReadsInto) {
    EXPECT_TRUE(std::holds_alternative<event::Model>(*parseEvent(json::parse(kEvents[0].line))));
    EXPECT_TRUE(std::holds_alternative<event::Step>(*parseEvent(json::parse(kEvents[2].line))));
    EXPECT_EQ(std::get<event::Step>(*parseEvent(json::parse(kEvents[2].line))).tryNumber, 3);
    EXPECT_TRUE(std::holds_alternative<event::Progress>(*parseEvent(json::parse(kEvents[3].line))));
    // std::get throws when the variant holds another kind, so this checks the type as well as
    // giving access to the fields.
    const auto end = std::get<event::StepEnd>(*parseEvent(json::parse(kEvents[5].line)));
    EXPECT_EQ(end.errorCode, -7);
    EXPECT_EQ(end.size, 1234u);
    EXPECT_TRUE(end.deviceFileLost);
    EXPECT_TRUE(std::holds_alternative<event::Waiting>(*parseEvent(json::parse(kEvents[8].line))));
    const auto done = std::get<event::Done>(*parseEvent(json::parse(kEvents[10].line)));
    EXPECT_EQ(done.result.cutAt, "write Q580.EXE");
    // Has to hold before the next line reads through the optional. The round trip alone would not
    // show that port_gone reached its typed field, as a Result also passes on fields it does not
    // know.
    ASSERT_TRUE(done.result.portGone.has_value());
    EXPECT_EQ(done.result.portGone->systemError, 5);
}

TEST(RunLines, WhatIsNoEventIsRefused) {
    // Each line is valid JSON, so the refusal is parseEvent's own: no object, no kind, an unknown
    // kind, a kind that is no string, then known kinds whose fields are missing or of the wrong
    // type. The last goes a level deeper, where the result's steps are text instead of a list. An
    // exception would fail the test too; the answer must be an empty optional.
    for (const char* line : {R"([1,2])", R"({"model":"Q580"})", R"({"e":"sparkle"})", R"({"e":7})",
                             R"({"e":"model"})", R"({"e":"step","step":3})", R"({"e":"done"})",
                             R"({"e":"done","result":{"steps":"none"}})"})
        EXPECT_FALSE(parseEvent(json::parse(line)).has_value()) << line;
}

// What the run writes on its own standard output: each port's result (the
// worker's, with its name, label and identity, or one the run made), the
// events passed on, the summary.
TEST(RunLines, TheRunsLinesReadIntoTheirTypesAndWriteBackTheSameJson) {
    // Absent and empty are kept apart: the first result has no cut_at, the second an empty one,
    // and each must come back as it was. The third has a step without seconds or tries, which must
    // not gain them as zeros.
    const char* results[] = {
        R"({"error":"no such serial port: /dev/ttyX","name":"/dev/ttyX","ok":false,"port":"/dev/ttyX","seconds":0.0,"steps":[]})",
        R"({"cut_at":"","error":"cut during the link","label":"bench 1","model":"Q580","name":"bench 1",)"
        R"("ok":false,"port":"/dev/ttyUSB0","port_identity":{"serial":"A1B2C3","stable_name":"1-1.4:1.0",)"
        R"("usb_path":"1-1.4:1.0","vendor_product":"0403:6001"},"seconds":2.5,"steps":[]})",
        R"({"cut_at":"write Q580T.DAT","error":"cut during write Q580T.DAT: the scanner is left without Q580T.DAT",)"
        R"("name":"p","ok":false,"port":"p","seconds":1.5,)"
        R"("steps":[{"device_file_lost":true,"result":"cut","step":"write Q580T.DAT"}]})",
        // A field this program does not know yet is passed on.
        R"({"name":"p","ok":true,"port":"p","seconds":1.0,"steps":[],"station":{"bench":2}})",
    };
    for (const char* line : results) {
        const json in = json::parse(line);
        // A result carries no marker of its kind, such as a summary's "summary":true or the
        // "event" around a passed event.
        EXPECT_EQ(runLineKind(in), RunLineKind::PortResult) << line;
        EXPECT_EQ(json(in.get<Result>()).dump(), in.dump()) << line;
    }
    // The fields depend on how the run went: the summaries with an error have no scanners, seconds
    // or failed, while the others write failed even when it is empty. The last two differ only in
    // problems, where an empty list must not be dropped. In collected, deleted and skipped appear
    // just where they are true.
    const char* summaries[] = {
        R"({"failed":[],"ok":true,"scanners":2,"seconds":3.25,"succeeded":2,"summary":true})",
        R"({"cut":[{"port":"b","step":"write Q580T.DAT"}],"device_files_lost":[{"port":"b","step":"write Q580T.DAT"}],)"
        R"("dry_run":true,"failed":["b"],"ok":false,"scanners":2,"seconds":3.25,"succeeded":1,"summary":true})",
        R"({"error":"no port: give --port","ok":false,"summary":true})",
        R"({"collected":[{"deleted":true,"device_file":"Q580T.DAT","pc_file":"c/Q580T.DAT","port":"a","sha256":"ab12",)"
        R"("size":1500},{"device_file":"Q580T.DAT","pc_file":"c/Q580T.DAT","port":"b","sha256":"ab12","size":1500,)"
        R"("skipped":true}],"failed":[],"ok":true,"scanners":2,"seconds":1.5,"succeeded":2,"summary":true})",
        R"({"error":"job.toml: bad","ok":false,"problems":["a","b"],"summary":true})",
        R"({"error":"job.toml: bad","ok":false,"problems":[],"summary":true})",
    };
    for (const char* line : summaries) {
        const json in = json::parse(line);
        EXPECT_EQ(runLineKind(in), RunLineKind::RunSummary) << line;
        EXPECT_EQ(json(in.get<Summary>()).dump(), in.dump()) << line;
    }
    // An event passed on keeps what the worker wrote, fields unknown here too.
    const json passed = json::parse(R"({"event":{"e":"progress","pct":5,"bytes":10,"eta":3},"name":"bench 1","port":"p"})");
    // The worker's event sits whole under "event", beside the port and name, so its "e" is one
    // level down and the line is known by its wrapper.
    EXPECT_EQ(runLineKind(passed), RunLineKind::PassedEvent);
    EXPECT_EQ(json(passed.get<DriverEvent>()).dump(), passed.dump());
}

StepResult stepOf(const char* name, const char* result, bool lost) {
    StepResult s;
    s.step = name;
    s.result = result;
    s.deviceFileLost = lost;
    return s;
}

// The loss comes from a step's flag and not from its result: a failed write with the flag off is
// no loss.
TEST(RunLines, AResultKnowsWhetherADeviceFileWasLost) {
    struct Case {
        const char* what;
        // No list and an empty list are different values, and a result can come without steps, as
        // when the libraries did not load. Both must answer that nothing was lost.
        std::optional<std::vector<StepResult>> steps;
        // The names expected from lostSteps(), in the order of the steps; an empty list also means
        // that lost() is false.
        std::vector<std::string> lost;
    } cases[] = {
        {"no steps at all", std::nullopt, {}},
        {"an empty list", std::vector<StepResult>{}, {}},
        {"every step ok", std::vector{stepOf("link", "ok", false), stepOf("write Q580.EXE", "ok", false)}, {}},
        {"a write that failed but kept its file", std::vector{stepOf("write Q580.EXE", "failed", false)}, {}},
        {"a write that lost its file", std::vector{stepOf("link", "ok", false), stepOf("write Q580.EXE", "failed", true)},
         {"write Q580.EXE"}},
        {"a cut write, after another lost",
         std::vector{stepOf("write Q580.EXE", "failed", true), stepOf("write Q580T.DAT", "cut", true)},
         {"write Q580.EXE", "write Q580T.DAT"}},
    };
    for (const Case& c : cases) {
        Result r;
        r.port = "p";
        r.steps = c.steps;
        EXPECT_EQ(r.lost(), !c.lost.empty()) << c.what;
        EXPECT_EQ(r.lostSteps(), c.lost) << c.what;
        // And the same once written and read back, as the ui reads it.
        const Result back = json(r).get<Result>();
        // Holds only if the flag goes through the JSON: a writer that left out a true
        // device_file_lost would turn the last two cases into no loss.
        EXPECT_EQ(back.lost(), !c.lost.empty()) << c.what;
    }
    // Read from a line: "device_file_lost" false, or absent, is no loss.
    EXPECT_FALSE(json::parse(R"({"port":"p","ok":false,"steps":[{"step":"write A","result":"failed","device_file_lost":false}]})")
                     .get<Result>()
                     .lost());
    EXPECT_TRUE(json::parse(R"({"port":"p","ok":false,"steps":[{"step":"write A","result":"cut","device_file_lost":true}]})")
                    .get<Result>()
                    .lost());
}

}  // namespace
