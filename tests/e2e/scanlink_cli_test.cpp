// scanlink run as a user runs it: a separate process, its output and exit
// code checked, against its built-in emulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "e2e_support.hpp"
#include "emulator.hpp"
#include "sys/host.hpp"
#include "scan_models.hpp"

namespace {

namespace m = scan::models;
using Bytes = std::vector<uint8_t>;
using e2e::Outcome;
using e2e::readText;
using e2e::ScanlinkCli;
using e2e::TempDir;

// The expected texts are looked up one by one in the whole output, so their order is not checked,
// and a missing one is named in the failure message.
TEST_F(ScanlinkCli, DemoRunsEveryJobWithoutATerminal) {
    const Outcome r = run({"demo"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* step : {"detect", "Q580", "K410", "write program.bin -> Q580.EXE", "write table.dat -> Q580T.DAT",
                             "read Q580T.DAT", "verify Q580.EXE", "verify Q580T.DAT", "clock set now, get",
                             "demo finished"})
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
    // Not a terminal: no bar; the step lines tell how the transfers went.
    EXPECT_EQ(r.err, "");
}

// The demo's work folder is a new one of its own: folders (and links) that
// another run or another user left under the names a clock would give are
// neither used nor removed.
TEST_F(ScanlinkCli, TheDemoMakesAFolderOfItsOwnAndTouchesNoOther) {
    namespace fs = std::filesystem;
    // The demo is pointed at tmp as its temporary folder, while elsewhere is the target of the
    // planted links: anything written through a link would turn up there.
    const fs::path tmp = tmp_ / "tmp";
    const fs::path elsewhere = tmp_ / "elsewhere";
    fs::create_directories(tmp);
    fs::create_directories(elsewhere);
    const long now = static_cast<long>(std::time(nullptr));
    // One name is taken for each second from two before now to sixty after it, so a folder named
    // by the clock would collide if the demo starts within that minute. Even seconds get a real
    // folder with a file in it, odd ones a link.
    for (long t = now - 2; t <= now + 60; ++t) {
        const fs::path dir = tmp / ("scanlink-demo-" + std::to_string(t));
        if (t % 2 == 0) {
            fs::create_directory(dir);
            e2e::writeBytes(dir / "kept.txt", {'k'});
        } else {
            fs::create_directory_symlink(elsewhere, dir);
        }
    }
    const char* saved = std::getenv("TMPDIR");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    // Afterwards the pointer serves only to tell a variable that was unset from one that was set
    // but empty, so that each is restored as it was.
    const std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const Outcome r = run({"demo"});
    if (saved != nullptr)
        ::setenv("TMPDIR", savedValue.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("demo finished"), std::string::npos) << r.out;
    for (long t = now - 2; t <= now + 60; ++t) {
        const fs::path dir = tmp / ("scanlink-demo-" + std::to_string(t));
        // Reading kept.txt shows that the folder was neither emptied nor replaced; is_symlink
        // looks at the link itself, not at the folder it leads to.
        if (t % 2 == 0)
            EXPECT_EQ(e2e::readText(dir / "kept.txt"), "k") << dir;
        else
            EXPECT_TRUE(fs::is_symlink(dir)) << dir;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Its own folder went with it.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("scanlink-demo-", 0) == 0) ++entries;
    // From now - 2 to now + 60, both included, is 63 names. A demo folder left behind under this
    // prefix would make it 64, and a planted one removed would make it 62.
    EXPECT_EQ(entries, 63u);
}

// The runs share nothing but the store folder, so what a later run finds must have been kept there
// by an earlier one. The runs after the two writes name no model, and the read must still report
// Q580.
TEST_F(ScanlinkCli, FilesWrittenToAStoreAreReadAndVerifiedInLaterRuns) {
    const std::string store = path("store");
    const Bytes program = e2e::programFile(9000, 0x0015, 5);
    const Bytes data = e2e::pattern(1500, 6);
    e2e::writeBytes(tmp_ / "program.bin", program);
    e2e::writeBytes(tmp_ / "data.dat", data);

    Outcome r = run({"--sim", "Q580", "--store", store, "write", "0", path("program.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("wrote"), std::string::npos) << r.out;
    // Not a terminal: no progress bar, one final line.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    // The size is that of the device's file, not of the 9000-byte program: 232.0 KB is 237568
    // bytes, the 0x3A000 that the model table gives for file 0.
    EXPECT_NE(r.err.find("write Q580.EXE: done, 232.0 KB"), std::string::npos) << r.err;
    r = run({"--sim", "--store", store, "--model", "Q580", "--json", "write", "3", path("data.dat")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["device_file"], "Q580B.DAT");
    // The data file has 1500 bytes, but the count reported for the device file is 2048.
    EXPECT_EQ(r.json()["bytes"], 2048);

    r = run({"--sim", "--store", store, "--json", "read", "3", path("back.dat")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["model"], "Q580");
    EXPECT_EQ(r.json()["ok"], true);
    // The comparison is with the file in the store rather than with data.dat, because the device's
    // copy is longer than the 1500 bytes that were sent.
    EXPECT_EQ(e2e::readBytes(tmp_ / "back.dat"), e2e::readBytes(std::filesystem::path(store) / "Q580B.DAT"));

    r = run({"--sim", "--store", store, "--json", "verify", "3", path("data.dat")});
    // The original file must match although the device file is longer, so the extra bytes do not
    // count as a difference.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["match"], true);

    r = run({"--sim", "--store", store, "delete", "3"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(store) / "Q580B.DAT"));
}

// A read-back that the disk fails to give is an I/O error, said as such: not
// a comparison with the bytes that could be read (none).
TEST_F(ScanlinkCli, AReadBackTheDiskCannotReadIsReportedAsAnIoErrorNotAMismatch) {
    const std::string store = path("store");
    e2e::writeBytes(tmp_ / "program.bin", e2e::programFile(9000, 0x0015, 5));
    e2e::writeBytes(tmp_ / "data.dat", e2e::pattern(1500, 6));
    ASSERT_EQ(run({"--sim", "Q580", "--store", store, "write", "0", path("program.bin")}).code, 0);
    // The failure is placed once at opening the read-back and once at reading it, since either
    // could leave no bytes to compare; both must give the same kind of message.
    for (const char* at : {"open", "read"}) {
        SCOPED_TRACE(at);
        Outcome r{};
        {
            // The inner block limits the failing reads to this one run; the checks below and the
            // last verify of the test come after its end.
            e2e::FailingReads failing("scanlink-verify-", at);
            r = run({"--sim", "--store", store, "--json", "verify", "1", path("data.dat")});
        }
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("cannot read back Q580T.DAT from "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(": Input/output error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("differs"), std::string::npos) << r.err;
        const nlohmann::json report = r.json();
        EXPECT_FALSE(report.contains("first_difference")) << report.dump();
        EXPECT_NE(report["error"].get<std::string>().find("Input/output error"), std::string::npos) << report.dump();
    }
    // The same file read back from a sound disk matches.
    EXPECT_EQ(run({"--sim", "--store", store, "verify", "1", path("data.dat")}).code, 0);
}

// --version: the program's version, the libraries it loads with theirs, and
// whether their link codes are the build's defaults or set for real
// scanners, never the codes.
TEST_F(ScanlinkCli, VersionNamesTheLibrariesAndTheKindOfLinkCodesButNeverTheCodes) {
    // The expected wording follows the build's own setting, so the test holds for either kind of
    // build.
    const std::string codes = SCAN_LINK_CODES_SET != 0 ? "set for real scanners" : "the build's defaults";
    const Outcome r = run({"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with the program's name and version.
    EXPECT_EQ(r.out.rfind(std::string("scanlink ") + SCAN_VERSION + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(scanlink::libraryFileName("wirelane") + " " + SCAN_VERSION + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(scanlink::libraryFileName("ferrix") + " " + SCAN_VERSION + ", link codes: " + codes),
              std::string::npos)
        << r.out;
    const Outcome sim = runProgram("scansim", {"--version"});
    EXPECT_EQ(sim.code, 0) << sim.err;
    EXPECT_EQ(sim.out, std::string("scansim ") + SCAN_VERSION + "\nlink codes: " + codes + "\n");
    // The codes compiled into the build are searched for in both programs' output, so the check
    // does not depend on which kind of codes was built in.
    for (const std::string& out : {r.out, sim.out})
        for (const char* code : {FERRIX_K410_LINK_CODE, FERRIX_Q580_LINK_CODE})
            EXPECT_EQ(out.find(code), std::string::npos) << out;
}

TEST_F(ScanlinkCli, BadArgumentsAreRefusedWithAClearMessageBeforeAnythingIsSent) {
    // The file exists, so the cases that name it can be refused only for their other arguments and
    // not for a missing file.
    e2e::writeBytes(tmp_ / "f.bin", Bytes(100, 1));
    const std::string store = path("untouched");
    // Each case pairs a command line with a part of the message it must give. Some values sit just
    // past a limit: the Q580 table has five files, numbered 0 to 4, so 5 is the first outside it,
    // and 4294967296 is one more than an unsigned 32-bit number can hold.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--sim", "--store", store, "--model", "Q580", "write", "5", path("f.bin")}, "outside the Q580 table"},
        {{"--sim", "--store", store, "--model", "K410", "read", "1", path("x")}, "outside the K410 table"},
        {{"--sim", "--store", store, "write", "0", path("missing.bin")}, "no such file"},
        {{"--port", "/dev/no-such-port", "detect"}, "no such serial port"},
        {{"detect"}, "no port"},
        {{"--model", "Q581", "files"}, "unknown model"},
        {{"--sim", "--store", store, "--model", "Q581", "write", "0", path("f.bin")}, "unknown model"},
        {{"--sim", "Q999", "detect"}, "unknown model"},
        {{"--sim", "--store", store, "clock", "set", "banana"}, "bad clock value"},
        {{"--sim", "--store", store, "clock", "set", "4294967296"}, "bad clock value"},
        {{"--sim", "K410", "--store", store, "--model", "K410", "clock", "get"}, "has no clock"},
        {{"frobnicate"}, "frobnicate"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        // Exit code 2 marks a command line that was refused, as opposed to the 1 that an operation
        // failing on the device gives in the other tests.
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << ": " << r.err;
    }
    // None of them got as far as a device: its store was never filled.
    EXPECT_TRUE(!std::filesystem::exists(store) || std::filesystem::is_empty(store));
}

TEST_F(ScanlinkCli, AFailedOperationPrintsTheLibrarysMessageAndExitsNonZero) {
    // A program whose match code differs from the device's, refused by the
    // transfer library.
    const std::string store = path("store");
    e2e::writeBytes(tmp_ / "p.bin", e2e::programFile(4000, 0x0015, 1));
    // The two programs differ in their match code, 0x0015 against 0x0016. The first write puts
    // 0x0015 on the device, and that is what makes the second one fail.
    e2e::writeBytes(tmp_ / "other.bin", e2e::programFile(4000, 0x0016, 2));
    Outcome r = run({"--sim", "--store", store, "write", "0", path("p.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = run({"--sim", "--store", store, "--json", "write", "0", path("other.bin")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("File type error!"), std::string::npos) << r.err;
    EXPECT_EQ(r.json()["ok"], false);
    EXPECT_NE(r.json()["error"].get<std::string>().find("File type error!"), std::string::npos);

    // No store is given here, so the program written above is not in play. The failed read must
    // not leave an empty or partial file on the PC either.
    r = run({"--sim", "read", "2", path("r.dat")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("File not found!"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "r.dat"));
}

// File names go to the libraries as the command line gives them: a UTF-8
// name is used as it is, and bytes that are no UTF-8 are refused by the
// library (no file under a name with U+FFFD in it).
TEST_F(ScanlinkCli, FileNamesPassThroughUntouched) {
    const std::string store = path("store");
    std::filesystem::create_directory(store);
    const Bytes table = e2e::pattern(700, 3);
    // The table is put straight into the store folder, so the test needs no write command before
    // its reads.
    e2e::writeBytes(std::filesystem::path(store) / "Q580T.DAT", table);
    const std::filesystem::path out = tmp_ / "out-files";
    std::filesystem::create_directory(out);

    Outcome r = run({"--sim", "--store", store, "read", "1", (out / "caf\xc3\xa9.dat").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(e2e::readBytes(out / "caf\xc3\xa9.dat"), table);

    for (const bool json : {false, true}) {
        // The byte E9 announces a three-byte UTF-8 sequence, but a full stop follows it, so the
        // name is not valid UTF-8. The JSON form is tried as well because JSON text must be UTF-8,
        // and the report still has to parse.
        std::vector<std::string> args = {"--sim", "--store", store, "read", "1", (out / "caf\xe9.dat").string()};
        if (json) args.insert(args.begin(), "--json");
        r = run(args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("Can't not open file!"), std::string::npos) << r.err;
        if (json) {
            EXPECT_EQ(r.json()["ok"], false);
        }
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(e.path().filename().string());
    // The folder must hold just the file from the first read, so a refused name leaves nothing
    // behind, not even under an altered spelling.
    EXPECT_EQ(names, std::vector<std::string>{"caf\xc3\xa9.dat"});
}

TEST_F(ScanlinkCli, DetectAndTheModelTables) {
    Outcome r = run({"--sim", "K410", "--json", "detect"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["model"], "K410");
    EXPECT_EQ(r.json()["command"], "detect");

    r = run({"--model", "Q580", "--json", "files"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto files = r.json()["files"];
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[4]["name"], "Q580S");
    EXPECT_EQ(files[4]["address"], 0x0803F800);
    EXPECT_EQ(files[0]["size"], 0x3A000);

    r = run({"--model", "Q580", "--json", "head", "2"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The head is given as hex, two digits a byte: substr(80) skips the first 40 bytes, and the 48
    // digits compared are the 24 bytes that end it.
    EXPECT_EQ(r.json()["head"].get<std::string>().substr(80),
              "920000000100010015000100000000000000000000000000");

    r = run({"--json", "ports"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Which ports exist depends on the machine, so only the shape of the answer is checked; an
    // empty list passes.
    EXPECT_TRUE(r.json()["ports"].is_array());
}

TEST_F(ScanlinkCli, TheClockIsSetAndRead) {
    // The value is given in hex and must come back in the report as the number 4096.
    Outcome r = run({"--sim", "--json", "clock", "set", "0x1000"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["clock"], 0x1000);
    r = run({"--sim", "--json", "clock", "get"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Only the type is checked, not the value, so the test does not expect the 0x1000 set by the
    // run before.
    EXPECT_TRUE(r.json()["clock"].is_number_unsigned());
}

TEST_F(ScanlinkCli, TheTraceDecodesFramesAndNeverShowsTheLinkCode) {
    const Outcome r = run({"--sim", "Q580", "--trace", "detect"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("-> PLink A5 02 24 56 45 4C 4D 4F 52 24 ** ** ** ** ** ** ** ** **"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("<- error reply 0x83"), std::string::npos) << r.err;  // the K410 code, refused
    EXPECT_NE(r.err.find("<- PLink reply A5 82"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-> OffLink A5 03"), std::string::npos) << r.err;
    // Every model's code is searched for, not just that of the emulated one, because detection
    // also sends the K410 code before the Q580 answers.
    for (const auto& model : m::kModels) {
        std::string hex;
        for (char ch : model.linkCode) {
            char b[4];
            // The bytes are written in the trace's own form, two capital hex digits with a space
            // between, or the search could not find them. The cast keeps a char above 0x7F from
            // being widened to a negative number, which would print more than two digits.
            std::snprintf(b, sizeof b, " %02X", static_cast<unsigned char>(ch));
            hex += b;
        }
        // substr(1) drops the space before the first byte. The next check looks for the same code
        // as plain text.
        EXPECT_EQ(r.err.find(hex.substr(1)), std::string::npos) << model.name;
        EXPECT_EQ(r.err.find(std::string(model.linkCode)), std::string::npos) << model.name;
    }
}

// The standalone emulator: its terminal reached through the --link path,
// and a fault from its command line.
TEST_F(ScanlinkCli, TheStandaloneEmulatorServesAHostThroughItsLinkPath) {
    const std::string link = path("scanner");
    // The fault rule applies to the first Delete_File only, so of the two identical deletes below
    // the first must fail and the second succeed.
    e2e::Emulator device("K410", tmp_ / "device", link, {"--fault", "Delete_File#1:error=0x8B"},
                         tmp_ / "scansim.out");
    ASSERT_TRUE(device.ready()) << readText(tmp_ / "scansim.out");

    Outcome r = run({"--port", link, "--json", "detect"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["model"], "K410");
    r = run({"--port", link, "--model", "K410", "delete", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Delete file fail!"), std::string::npos) << r.err;
    r = run({"--port", link, "--model", "K410", "delete", "0"});
    EXPECT_EQ(r.code, 0) << r.err;

    // The emulator has to exit by itself with code 0; an end by signal would fail here. The link
    // path is checked after the stop, since its removal is part of that exit.
    const int status = device.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(tmp_ / "scansim.out");
    EXPECT_FALSE(std::filesystem::exists(link));  // removed again on exit
}

}  // namespace
