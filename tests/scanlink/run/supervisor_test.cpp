// What the parent of a run decides on its own: the result of a worker that
// ended without one, the summary of the results, and where the progress
// goes.
#include <gtest/gtest.h>

#include "run/supervisor.hpp"

namespace {

using nlohmann::json;
using namespace scanlink;

// Builds the state a dead worker leaves behind. The step counts as open even when its name is
// empty, and an empty model must leave the "model" key out of the result.
WorkerState worker(const char* step, const char* model = "Q580") {
    WorkerState w;
    w.port = "/dev/ttyUSB3";
    w.step = step;
    w.model = model;
    w.stepOpen = true;
    return w;
}

// Each result as the run writes it: interrupted or not, before any step,
// in a link or verify, and in a download (which leaves the device's file
// deleted).
TEST(CutWorker, TheResultOfAWorkerThatEndedWithoutOne) {
    // Two things decide each expected text. Only an interrupted worker gets "cut_at"; a crashed
    // one gets the error about ending without a result. Only a "write " step adds an entry to
    // "steps" and the words about the file the scanner is left without; link and verify leave
    // "steps" empty.
    const struct {
        const char* what;
        WorkerState w;
        bool interrupted;
        const char* json;
    } cases[] = {
        {"interrupted before any step", worker("", ""), true,
         R"({"cut_at":"","error":"cut during the link","ok":false,"port":"/dev/ttyUSB3","seconds":1.5,"steps":[]})"},
        {"interrupted in the link", worker("link"), true,
         R"({"cut_at":"link","error":"cut during link","model":"Q580","ok":false,"port":"/dev/ttyUSB3",)"
         R"("seconds":1.5,"steps":[]})"},
        {"interrupted in a download", worker("write Q580T.DAT"), true,
         R"({"cut_at":"write Q580T.DAT","error":"cut during write Q580T.DAT: the scanner is left without Q580T.DAT",)"
         R"("model":"Q580","ok":false,"port":"/dev/ttyUSB3","seconds":1.5,)"
         R"("steps":[{"device_file_lost":true,"result":"cut","step":"write Q580T.DAT"}]})"},
        {"interrupted in a verify", worker("verify Q580.EXE"), true,
         R"({"cut_at":"verify Q580.EXE","error":"cut during verify Q580.EXE","model":"Q580","ok":false,)"
         R"("port":"/dev/ttyUSB3","seconds":1.5,"steps":[]})"},
        {"crashed in the link", worker("link"), false,
         R"({"error":"the worker process ended without a result","model":"Q580","ok":false,"port":"/dev/ttyUSB3",)"
         R"("seconds":1.5,"steps":[]})"},
        {"crashed in a download", worker("write Q580.EXE", ""), false,
         R"({"error":"the worker process ended without a result: the scanner is left without Q580.EXE",)"
         R"("ok":false,"port":"/dev/ttyUSB3","seconds":1.5,)"
         R"("steps":[{"device_file_lost":true,"result":"cut","step":"write Q580.EXE"}]})"},
    };
    for (const auto& c : cases) {
        const Result r = cutWorkerResult(c.w, c.interrupted, 1.5);
        // Parsing the expected text and dumping it again puts it in the library's own key order
        // and spacing, so the literals above need not match the output byte for byte.
        EXPECT_EQ(json(r).dump(), json::parse(c.json).dump()) << c.what;
        // rfind with position 0 is a prefix test: "write Q580T.DAT" gives 0 and so must be lost,
        // while "verify Q580.EXE" and the empty step give npos and must not be.
        EXPECT_EQ(r.lost(), std::string(c.w.step).rfind("write ", 0) == 0) << c.what;
    }
}

Result result(const char* port, bool ok) {
    Result r;
    r.port = port;
    r.ok = ok;
    // Makes the list of steps present but empty, so that the tests can push into it through the
    // arrow. In the NamedResult test it stays unset, and the JSON there has no "steps" key.
    r.steps.emplace();
    r.seconds = 1.0;
    return r;
}

// A result carries its port's name, label and identity as the ports'
// labels give them: a USB adapter's identity is an object of what is known
// of it (a pseudo-terminal has none).
TEST(NamedResult, TakesTheLabelAndTheIdentityOfItsPort) {
    PortIdentity usb;
    usb.port = "/dev/ttyUSB0";
    usb.usbPath = "1-1.4:1.0";
    usb.serial = "A1B2C3";
    usb.vendorId = "0403";
    usb.productId = "6001";
    Labels labels;
    // The label is keyed by the adapter's USB path, which is also its stable name, and not by
    // "/dev/ttyUSB0".
    labels.entries.emplace_back("1-1.4:1.0", "Cradle 3");
    Result r;
    r.port = "/dev/ttyUSB0";
    r.ok = true;
    EXPECT_EQ(json(namedResult(r, cradleName(labels, usb))),
              json::parse(R"({"label":"Cradle 3","name":"Cradle 3","ok":true,"port":"/dev/ttyUSB0",)"
                          R"("port_identity":{"serial":"A1B2C3","stable_name":"1-1.4:1.0","usb_path":"1-1.4:1.0",)"
                          R"("vendor_product":"0403:6001"}})"));
    // Without a label the name is built from the port, then the stable name and the serial number
    // in brackets.
    EXPECT_EQ(json(namedResult(r, cradleName(Labels{}, usb))).at("name"), "/dev/ttyUSB0 [1-1.4:1.0 A1B2C3]");

    // This identity has another port than the result on purpose: "name" must come from the cradle
    // name (/tmp/scan1), while "port" stays what the result already held (/dev/ttyUSB0).
    PortIdentity pty;
    pty.port = "/tmp/scan1";
    EXPECT_EQ(json(namedResult(r, cradleName(Labels{}, pty))),
              json::parse(R"({"name":"/tmp/scan1","ok":true,"port":"/dev/ttyUSB0"})"));
}

// One scanner succeeds, b is cut in a download and c fails in one. A scanner may stand in several
// lists at once: b is in "cut", "device_files_lost" and "failed", while c, which was never cut, is
// in the last two only.
TEST(RunSummary, CountsTheScannersAndNamesWhatFailedWasLostOrCut) {
    Result a = result("a", true);
    Result b = result("b", false);
    b.cutAt = "write Q580T.DAT";
    b.steps->push_back({"link", "ok", 1, 0.1, "", {}, false});
    // The last field is true on this step and on c's write, and these two make up
    // "device_files_lost"; the link step above has false and is not listed.
    b.steps->push_back({"write Q580T.DAT", "cut", std::nullopt, std::nullopt, "", {}, true});
    Result c = result("c", false);
    c.steps->push_back({"write Q580.EXE", "failed", 3, 2.0, "no answer", {}, true});
    // After the results come the watch, interrupted and dry run flags, then the seconds. Three
    // neighbouring bools are easy to swap without an error from the compiler.
    const Summary s = runSummary({a, b, c}, false, true, false, 9.5);
    EXPECT_EQ(json(s).dump(),
              json::parse(R"({"cut":[{"port":"b","step":"write Q580T.DAT"}],)"
                          R"("device_files_lost":[{"port":"b","step":"write Q580T.DAT"},{"port":"c","step":"write Q580.EXE"}],)"
                          R"("failed":["b","c"],"ok":false,"scanners":3,"seconds":9.5,"succeeded":1,"summary":true})")
                  .dump());
}

// A failed scanner makes the run not ok in either mode. Otherwise the modes differ: a plain run
// also needs at least one result and no interruption, while a watch may end by interruption, which
// is its normal end, and may have seen no scanner.
TEST(RunSummary, WhenARunSucceeded) {
    const struct {
        const char* what;
        std::vector<Result> results;
        bool watch;
        bool interrupted;
        bool ok;
    } cases[] = {
        {"every scanner ok", {result("a", true), result("b", true)}, false, false, true},
        {"one failed", {result("a", true), result("b", false)}, false, false, false},
        {"no scanner", {}, false, false, false},
        {"interrupted, though every scanner that finished is ok", {result("a", true)}, false, true, false},
        {"a watch ended by Ctrl-C", {result("a", true)}, true, true, true},
        {"a watch that saw no scanner", {}, true, true, true},
        {"a watch with a failure", {result("a", false)}, true, true, false},
    };
    for (const auto& c : cases) {
        const Summary s = runSummary(c.results, c.watch, c.interrupted, false, 1.0);
        EXPECT_EQ(s.ok, c.ok) << c.what;
        EXPECT_EQ(s.scanners, c.results.size()) << c.what;
    }
    // The default given to value() turns a missing key into a plain test failure instead of an
    // exception. The line after it checks that a real run leaves the key out altogether, rather
    // than writing false.
    EXPECT_TRUE(json(runSummary({result("a", true)}, false, false, true, 1.0)).value("dry_run", false));
    EXPECT_FALSE(json(runSummary({result("a", true)}, false, false, false, 1.0)).contains("dry_run"));
}

// Quiet wins over everything and gives Off. With JSON, standard error decides: Live on a terminal,
// else Off, even if standard output is a terminal. Without JSON, a standard output that is no
// terminal gives Plain even when standard error is one.
TEST(RunDisplayMode, FollowsTheOptionsAndTheTerminals) {
    const struct {
        bool json;
        bool quiet;
        bool stdoutTerminal;
        bool stderrTerminal;
        RunDisplay::Mode mode;
    } cases[] = {
        {false, false, true, true, RunDisplay::Mode::Live},
        {false, false, false, true, RunDisplay::Mode::Plain},
        {true, false, true, true, RunDisplay::Mode::Live},  // on standard error
        {true, false, true, false, RunDisplay::Mode::Off},
        {false, true, true, true, RunDisplay::Mode::Off},
        {true, true, true, true, RunDisplay::Mode::Off},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.json = c.json;
        o.quiet = c.quiet;
        EXPECT_EQ(runDisplayMode(o, c.stdoutTerminal, c.stderrTerminal), c.mode)
            << "json " << c.json << " quiet " << c.quiet << " stdout " << c.stdoutTerminal << " stderr "
            << c.stderrTerminal;
    }
}

// The summary lists each file collected, one skipped as unchanged, and one
// whose device file was deleted after collection; not one that was not
// held, nor one whose read failed.
TEST(RunSummary, ListsTheFilesCollected) {
    // Makes a step with its collection record. The note is passed in as text because it is what
    // tells an unchanged file, or one not held, from a file just read: all of these have the
    // result "ok".
    const auto collectStep = [](const char* step, const char* result, const char* note, const char* pc) {
        StepResult s;
        s.step = step;
        s.result = result;
        StepResult::Collected c;
        c.note = note;
        // The device file is what follows the first blank: in "read Q580T.DAT" the blank is at 4,
        // so the name starts at 5.
        c.deviceFile = std::string(step).substr(std::string(step).find(' ') + 1);
        c.pcFile = pc;
        // An empty PC name stands for nothing stored, so the size and hash are left as the record
        // starts them.
        if (*pc != 0) {
            c.size = 1500;
            c.sha256 = "ab12";
        }
        s.collected = c;
        return s;
    };
    Result a = result("a", true);
    a.steps->push_back(collectStep("read Q580T.DAT", "ok", "", "c/a/Q580T.DAT"));
    // Names the same file as the read before it. It must not add a second entry but set the last
    // flag of the one for a.
    a.steps->push_back(collectStep("delete Q580T.DAT", "ok", "deleted after collection", "c/a/Q580T.DAT"));
    a.steps->push_back(collectStep("read Q580U.DAT", "ok", "not held: nothing to collect", ""));
    // This scanner failed as a whole, yet the file it has is still listed: the steps decide, not
    // the scanner's result.
    Result b = result("b", false);
    b.steps->push_back(collectStep("read Q580T.DAT", "ok", "skipped as unchanged", "c/b/Q580T.DAT"));
    b.steps->push_back(collectStep("read Q580U.DAT", "failed", "", ""));
    const Summary s = runSummary({a, b}, false, false, false, 1.0);
    // The last two fields are skipped and deleted, in that order. The comparison is of whole
    // vectors, so the entries must also come in the order of the results.
    const std::vector<CollectedFile> expected = {
        {"a", "Q580T.DAT", "c/a/Q580T.DAT", 1500, "ab12", false, true},
        {"b", "Q580T.DAT", "c/b/Q580T.DAT", 1500, "ab12", true, false},
    };
    EXPECT_EQ(s.collected, expected);
}

}  // namespace
