/*
 * Moves single files between the PC and the scanner and checks a write by reading it back. Each
 * transfer shares one progress cell between the library, which writes it, and a display that
 * samples it, and is armed with the stop handling just for the length of the library call. The
 * verification is built from both directions: it writes, reads into a scratch file and compares
 * that with the image the device should hold. A failed transfer comes back as a result, and the
 * caller turns it into a Failure.
 */
#include "commands/transfers.hpp"

#include <algorithm>
#include <vector>

#include "base/errors.hpp"
#include "base/read_file.hpp"
#include "commands/progress.hpp"
#include "device/guards.hpp"
#include "device/image.hpp"
#include "stop/stop.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> readFile(const fs::path& path) {
    std::vector<uint8_t> bytes;
    if (const std::string error = readWholeFile(path, bytes); !error.empty())
        throw Failure("cannot read " + path.string() + ": " + error);
    return bytes;
}

}  // namespace

// Has a side effect besides the text: when the failed write cost the scanner its old file, the
// report is marked too.
std::string writeFailure(Host& host, const m::FileRow& row, const TransferResult& r) {
    std::string text = "write failed: " + host.failureText();
    if (r.deviceFileLost) {
        text += "; the scanner is left without " + row.fileName();
        host.report()["device_file_lost"] = true;
    }
    return text;
}

TransferResult download(Host& host, TransferObject& obj, const m::FileRow& row, int index, const std::string& file) {
    int32_t progress = 0;
    // Declared after the cell it points to, so it is destroyed first. The total is the region's
    // size and not that of the PC file. With final lines turned off, it is quiet unless standard
    // error is a terminal, where the bar is still shown.
    ProgressDisplay display("write " + row.fileName(), &progress, row.regionSize, stderrIsTerminal(),
                            host.options().quiet || (!host.finalLines() && !stderrIsTerminal()),
                            host.options().progressJson);
    stop::armDownload(row.fileName());
    // Set up before the write, so that a delete during it is noticed. Together with ok this tells
    // a write that failed with the old file still there from one that failed after its deletion.
    host.session().watchDeletes(row.fileName());
    const bool ok = host.libs().fx().ObWrite(obj.get(), index, 0, host.libs().text(file), &progress);
    const bool lost = !ok && host.session().deleted();
    stop::disarm();
    // Must come before seconds(), which gives 0 until the display has finished.
    display.finish(ok);
    return {ok, display.seconds(), lost};
}

TransferResult upload(Host& host, TransferObject& obj, const m::FileRow& row, int index, const std::string& file) {
    int32_t progress = 0;
    ProgressDisplay display("read " + row.fileName(), &progress, row.regionSize, stderrIsTerminal(),
                            host.options().quiet || (!host.finalLines() && !stderrIsTerminal()),
                            host.options().progressJson);
    stop::armUpload(pcPath(file), file);
    const bool ok = host.libs().fx().ObRead(obj.get(), index, host.libs().text(file), &progress);
    stop::disarm();
    display.finish(ok);
    return {ok, display.seconds()};
}

std::optional<size_t> verifyRow(Host& host, TransferObject& obj, const m::Model& model, int index,
                                const std::string& file, const fs::path& scratch) {
    const m::FileRow& row = model.files[static_cast<size_t>(index)];
    // Read before anything is sent, so a PC file that cannot be read leaves the device unchanged.
    const std::vector<uint8_t> pc = readFile(pcPath(file));
    // Also taken before the write, and kept: the expected head of a data file is built from it.
    const std::optional<Head> programHead = checkProgramPresent(host.libs().link(), model, index);
    host.checkpoint("the write");
    if (const TransferResult r = download(host, obj, row, index, file); !r.ok) throw Failure(writeFailure(host, row, r));
    const auto prepared = preparedHead(pc, row, index, programHead);
    if (!prepared) throw Failure("the device holds no program head to build the data file's head from");
    const std::vector<uint8_t> expected = expectedImage(pc, row, *prepared);

    host.checkpoint("the read-back (" + row.fileName() + " was written)");
    const int slot = stop::keepTemporary(scratch, false);
    const bool read = upload(host, obj, row, index, scratch.string()).ok;
    std::vector<uint8_t> got;
    const std::string readError = read ? readWholeFile(scratch, got) : std::string();
    std::error_code ec;
    // Removed whether or not the read went well, and before any throw below, so no path leaves the
    // scratch file behind. Its read error was saved above for that reason.
    fs::remove(scratch, ec);
    stop::forgetTemporary(slot);
    if (!read) throw Failure("read failed: " + host.failureText());
    // The upload went well but its file cannot be read here: no comparison.
    if (!readError.empty())
        throw Failure("cannot read back " + row.fileName() + " from " + scratch.string() + ": " + readError);
    // Empty when the images match; otherwise the offset of the first difference, which may be 0.
    return firstDifference(expected, got);
}

}  // namespace scanlink
