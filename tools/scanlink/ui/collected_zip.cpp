/*
 * Turns the run's summary line into a streamed zip in two passes. The first, collectedZip(),
 * checks the listed files one by one, measures them and takes their CRCs, so that the layout and
 * its total size are known before the answer starts. The second, Writer, reads the same files
 * again and sends them in the layout's order. A problem in the first pass becomes a refusal with
 * an HTTP status; one in the second can only cut the answer short.
 */
#include "ui/collected_zip.hpp"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "base/sha256.hpp"
#include "base/zip.hpp"
#include "sys/host.hpp"
#include "ui/replies.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kChunk = 64 * 1024;

// The file's modification time, in UTC, as a zip entry carries it.
zip::DosTime entryTime(const fs::path& file) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    // A time that cannot be read does not refuse the file: its entry gets a default DosTime.
    if (ec) return {};
    using namespace std::chrono;
    const auto t = floor<seconds>(file_clock::to_sys(written));
    // Splitting off whole days leaves the time of day in `t - day`, from which the hours, minutes
    // and seconds come.
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss hms(t - day);
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
            static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
}

// Whether `inner` (canonical) is `root` (canonical) or under it.
bool within(const fs::path& root, const fs::path& inner) {
    // Compares whole path components, not characters, so /jobs2/a is not taken to be under /jobs.
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i)
        if (i == inner.end() || *r != *i) return false;
    return true;
}

// A collected file of the summary: where it is on disk and its entry (CRC
// from its bytes), or why it cannot go into the zip.
std::optional<CollectedRefusal> takeFile(const json& c, const fs::path& root, std::vector<zip::Entry>& entries,
                                std::vector<fs::path>& paths) {
    const std::string name = c.value("pc_file", "");
    const fs::path given = pcPath(name);
    // Normalizing first folds inner steps: `a/../b.txt` becomes `b.txt` and may pass, while
    // `a/../../b.txt` becomes `../b.txt` and is refused by its first component.
    const fs::path normal = given.lexically_normal();
    if (name.empty() || given.is_absolute() || given.has_root_name() || given.has_root_directory() ||
        (!normal.empty() && *normal.begin() == ".."))
        return CollectedRefusal{403, "the summary names " + (name.empty() ? std::string("a file without a name") : name) +
                                ", which is not in the jobs folder: refused"};
    std::error_code ec;
    // Resolves symbolic links, which the check on the name alone cannot see; a link inside the
    // folder that points out of it is caught here.
    const fs::path file = fs::weakly_canonical(root / given, ec);
    if (ec || !within(root, file))
        return CollectedRefusal{403, name + " leads outside the jobs folder: refused"};
    if (!fs::is_regular_file(file, ec)) return CollectedRefusal{410, name + " is no longer in the jobs folder"};
    std::ifstream in(file, std::ios::binary);
    if (!in) return CollectedRefusal{410, name + " cannot be opened"};
    uint32_t crc = 0;
    uint64_t size = 0;
    std::vector<char> buffer(kChunk);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(in.gcount());
        // The CRC so far goes in again with each chunk, so the file is never held in memory as a
        // whole. The last read is usually short, and gcount() gives its true length.
        crc = zip::crc32(buffer.data(), got, crc);
        size += got;
    }
    // The loop also ends on a read error; only the end of the file means that the CRC and size
    // cover all of it.
    if (!in.eof()) return CollectedRefusal{410, name + " cannot be read"};
    std::string error;
    const std::string sha = sha256File(file, error);
    // The size must match, and a summary entry without one counts as 0. The hash is compared only
    // when the summary gives it.
    if (size != c.value("size", uint64_t{0}) || (c.contains("sha256") && sha != c.value("sha256", "")))
        return CollectedRefusal{409, name + " has changed since the run collected it"};
    // Entry and path are added together, so both lists keep the same index; Writer relies on that.
    entries.push_back({normal.generic_string(), size, crc, entryTime(file)});
    paths.push_back(file);
    return std::nullopt;
}

// What the content provider writes, in order: each local header and the
// file's bytes, then the central directory.
struct Writer {
    Writer(zip::Layout l, std::vector<fs::path> p) : layout(std::move(l)), paths(std::move(p)) {}
    zip::Layout layout;
    std::vector<fs::path> paths;
    size_t entry = 0;
    bool inFile = false;
    uint64_t left = 0;
    std::ifstream in;
    std::vector<char> buffer = std::vector<char>(kChunk);

    // One call sends one piece: a local header, up to kChunk bytes of a file, or the tail. A file
    // of 150000 bytes takes a header and then pieces of 65536, 65536 and 18928 bytes. False ends
    // the answer early.
    bool next(httplib::DataSink& sink) {
        if (entry == paths.size()) {
            const std::string tail = layout.tail();
            return sink.write(tail.data(), tail.size());
        }
        if (!inFile) {
            const std::string head = layout.localHeader(entry);
            in = std::ifstream(paths[entry], std::ios::binary);
            if (!in) return false;
            // Takes the measured size, not the present one, because the header and the announced
            // total were made from it.
            left = layout.entries()[entry].size;
            inFile = true;
            if (!sink.write(head.data(), head.size())) return false;
            // An empty file has no bytes to wait for, so it falls through and is closed in the
            // same call as its header.
            if (left > 0) return true;
        } else {
            // Reads no more than is left, so a file that has grown since cannot push later entries
            // off their offsets.
            in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size())));
            const auto got = static_cast<size_t>(in.gcount());
            // A file cut short since it was measured: the answer is cut.
            if (got == 0) return false;
            left -= got;
            if (!sink.write(buffer.data(), got)) return false;
            if (left > 0) return true;
        }
        in.close();
        inFile = false;
        ++entry;
        return true;
    }
};

}  // namespace

json summaryCollected(const std::string& summaryLines) {
    std::istringstream lines(summaryLines);
    std::string line;
    json found;  // null: no summary line
    while (std::getline(lines, line)) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // is not an object and is skipped.
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("summary", false) != true) continue;
        // There is no break, so the last summary line wins. A summary without a list gives an
        // empty array, which keeps it apart from null, no summary at all.
        found = j.contains("collected") && j["collected"].is_array() ? j["collected"] : json::array();
    }
    return found;
}

std::variant<CollectedZip, CollectedRefusal> collectedZip(const std::string& summaryLines,
                                                          const std::string& jobsFolder) {
    const json collected = summaryCollected(summaryLines);
    if (collected.is_null()) return CollectedRefusal{404, "no run has ended yet: nothing was collected"};
    std::error_code ec;
    // The root is made canonical once here, since within() compares it with canonical file paths.
    const fs::path root = jobsFolder.empty() ? fs::path() : fs::weakly_canonical(pcPath(jobsFolder), ec);
    if (root.empty() || ec) return CollectedRefusal{404, "no jobs folder to take the collected files from"};
    std::vector<zip::Entry> entries;
    std::vector<fs::path> paths;
    for (const json& c : collected) {
        if (!c.is_object() || c.value("skipped", false)) continue;
        // The first refusal ends the whole zip; no partial archive is offered.
        if (auto refused = takeFile(c, root, entries, paths)) return std::move(*refused);
    }
    if (entries.empty()) return CollectedRefusal{404, "the last run collected no files"};
    if (const auto refused = zip::Layout::refusal(entries))
        return CollectedRefusal{413, "the collected files cannot go into one zip: " + *refused};
    return CollectedZip{zip::Layout(std::move(entries)), std::move(paths)};
}

void answerCollectedZip(const std::string& summaryLines, const std::string& jobsFolder, httplib::Response& res) {
    auto made = collectedZip(summaryLines, jobsFolder);
    if (const auto* refused = std::get_if<CollectedRefusal>(&made))
        return sendJson(res, errorBody(refused->why), refused->status);
    CollectedZip& archive = std::get<CollectedZip>(made);
    // Shared ownership keeps the writer alive after this function returns, while the content is
    // still being sent. The provider must also be copyable, which Writer with its open stream is
    // not.
    auto writer = std::make_shared<Writer>(std::move(archive.layout), std::move(archive.paths));
    const uint64_t size = writer->layout.size();
    res.set_header("Content-Disposition", "attachment; filename=\"collected.zip\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(static_cast<size_t>(size), "application/zip",
                             [writer](size_t, size_t, httplib::DataSink& sink) { return writer->next(sink); });
}

}  // namespace scanlink::ui
