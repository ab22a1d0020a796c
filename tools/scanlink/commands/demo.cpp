// scanlink demo: every job of the host, against the built-in emulators.

#include <algorithm>
#include <ctime>
#include <fstream>
#include <vector>

#include "base/clock_value.hpp"
#include "base/demo_files.hpp"
#include "base/errors.hpp"
#include "commands/commands.hpp"
#include "commands/transfers.hpp"
#include "device/guards.hpp"
#include "device/session.hpp"
#include "stop/stop.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

namespace {

// Replaces the file at the path with these bytes. The stream is tested once, after the write,
// because a failed open leaves it in a failed state too and so ends in the same Failure.
void writeFile(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Failure("cannot write " + path.string());
}

}  // namespace

// Runs the jobs as one chain against a single connection and link: detect, write, read back,
// verify, then the clock. The first thing that goes wrong throws, which skips the rest and leaves
// the report without its steps, since they are stored there only at the end.
void cmdDemo(Host& host) {
    // The demo always runs against the built-in devices, and its step lines
    // say how each transfer went.
    host.setFinalLines(false);
    nlohmann::json steps = nlohmann::json::array();
    // Keeps the step for the report and prints it with the result starting in a fixed column:
    // "detect" has 6 characters and gets 28 spaces, to make 34. A name of 34 characters or more
    // still gets one space.
    auto step = [&](const std::string& what, const std::string& result) {
        steps.push_back({{"step", what}, {"result", result}});
        host.say("  " + what + std::string(what.size() < 34 ? 34 - what.size() : 1, ' ') + result);
    };
    host.say("scanlink demo: the host and both libraries against the built-in Q580 and K410 emulators");
    host.connect();
    host.say("Q580 emulator on " + host.port());

    std::string folderError;
    const fs::path work = makeOwnFolder("scanlink-demo-", folderError);
    if (work.empty()) throw Failure(folderError);
    // Declared before the transfer object and the link, so it is destroyed after them and the
    // folder outlives both. The slot is given back only once the folder is gone, which keeps it
    // registered with the stop handling during the removal.
    struct Cleanup {
        fs::path dir;
        int slot = stop::keepTemporary(dir, true);
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
            stop::forgetTemporary(slot);
        }
    } cleanup{work};

    const std::string found = host.detect();
    if (found != "Q580") throw Failure("detection gave '" + found + "' instead of Q580");
    step("detect", found);

    {
        // The second device lives only in this block. Detection is given its port directly, so the
        // host stays connected to the Q580 for the steps below.
        std::string error;
        auto k410 = startEmbeddedDevice("K410", {}, error);
        if (!k410) throw Failure(error);
        const std::string kFound = detectModel(host.libs(), k410->port(), host.options().baud);
        if (kFound != "K410") throw Failure("detection of the K410 emulator gave '" + kFound + "'");
        step("detect (second emulator)", kFound);
    }

    const m::Model& model = *m::findModel("Q580");
    const fs::path program = work / "program.bin";
    const fs::path table = work / "table.dat";
    writeFile(program, demoProgram(96 * 1024 + 100));
    // The table file has 1564 bytes: 64 zeros, then 1500 characters in lines of 17 (16 digits and
    // a line end). That makes 88 whole lines (1496 characters) and the start of another, "0123".
    std::vector<uint8_t> tableBytes(64, 0);
    for (int i = 0; i < 1500; ++i) tableBytes.push_back(static_cast<uint8_t>("0123456789ABCDEF\n"[i % 17]));
    writeFile(table, tableBytes);

    TransferObject obj(host.libs(), "Q580", host.port(), host.options().baud, false);
    LinkScope link(host, obj);
    step("link", "linked with the Q580 link code");

    // Both checks come before the checkpoint and the transfer, so a file that they refuse is not
    // sent. The size shown is that of the device's region, not the length of the PC file.
    auto writeStep = [&](int index, const fs::path& file) {
        const m::FileRow& row = model.files[static_cast<size_t>(index)];
        checkFitsRegion(model, index, file.string());
        checkProgramPresent(host.libs().link(), model, index);
        host.checkpoint("writing " + row.fileName());
        const TransferResult r = download(host, obj, row, index, file.string());
        if (!r.ok) throw Failure(writeFailure(host, row, r));
        char text[96];
        std::snprintf(text, sizeof text, "%u bytes in %.2f s", row.regionSize, r.seconds);
        step("write " + file.filename().string() + " -> " + row.fileName(), text);
    };
    // The program goes first: the head of a data file is built with the help of the program head
    // on the device.
    writeStep(0, program);
    writeStep(1, table);

    const m::FileRow& dataRow = model.files[1];
    const fs::path back = work / "table-back.dat";
    host.checkpoint("reading " + dataRow.fileName());
    if (!upload(host, obj, dataRow, 1, back.string()).ok)
        throw Failure("read " + dataRow.fileName() + " failed: " + host.failureText());
    step("read " + dataRow.fileName() + " -> " + back.filename().string(),
         std::to_string(fs::file_size(back)) + " bytes");

    // verifyRow writes the file again before it reads it back, so this is a second full transfer
    // of each. It removes its scratch file, so both rounds can use the same name.
    for (int index : {0, 1}) {
        const m::FileRow& row = model.files[static_cast<size_t>(index)];
        const fs::path& file = index == 0 ? program : table;
        const auto diff = verifyRow(host, obj, model, index, file.string(), work / "verify.bin");
        // The test is on the optional, not on the offset: a difference at offset 0 is a failure
        // too.
        if (diff) throw Failure("verify " + row.fileName() + " failed at offset " + std::to_string(*diff));
        step("verify " + row.fileName(), "device image matches, byte for byte");
    }

    host.checkpoint("the clock was set");
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (!host.libs().fx().ObSetRTC(obj.get(), now)) throw Failure("clock set failed: " + host.failureText());
    uint32_t clock = 0;
    if (!host.libs().fx().ObGetRTC(obj.get(), &clock)) throw Failure("clock get failed: " + host.failureText());
    step("clock set now, get", std::to_string(clock) + " (" + utcText(clock) + ")");

    host.report()["steps"] = steps;
    host.say("demo finished: every step succeeded");
}

}  // namespace scanlink
