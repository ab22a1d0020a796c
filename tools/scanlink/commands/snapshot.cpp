/*
 * Copies the files a scanner holds into a folder and adds a job file describing how to write them
 * back. The folder is checked before the host connects, and made only once the link stands, so a
 * scanner that cannot be reached leaves no folder. Each held file is then uploaded and hashed from
 * the disk. A staging object owns what has been put in the folder so far and removes it unless the
 * last step, the job file, has succeeded.
 */
#include "commands/snapshot.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/clock_value.hpp"
#include "base/errors.hpp"
#include "base/sha256.hpp"
#include "commands/transfers.hpp"
#include "device/guards.hpp"
#include "device/libs.hpp"
#include "scan_models.hpp"
#include "stop/stop.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A name inside the folder as the command line gives names (on Windows the
// byte form of UTF-16), so that the transfer library and pcPath take it.
std::string inFolder(const std::string& dir, const std::string& name) {
    // Both separators count, so "out/" and "out\" get no second one. An empty dir would give a
    // name at the root; cmdSnapshot refuses it beforehand.
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
    return dir + "/" + name;
}

// The folder must be new or empty: a snapshot replaces no file of the
// user's. Returns whether it has to be made.
bool checkFolder(const std::string& dir) {
    const fs::path folder = pcPath(dir);
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    // A status that cannot be read counts as a missing folder; making it then fails and reports
    // the reason.
    if (ec || !fs::exists(status)) return true;
    if (!fs::is_directory(status)) throw UsageError(dir + " exists and is not a folder: give a new or empty folder");
    // A folder that cannot be listed also gives the end iterator, just like an empty one. Testing
    // ec as well refuses it.
    if (fs::directory_iterator(folder, ec) != fs::directory_iterator() || ec)
        throw UsageError(dir + " is not empty: a snapshot goes into a new or empty folder, so that no file in it "
                         "is replaced");
    return false;
}

// What the snapshot put into its folder: removed again unless the snapshot
// completes, and on a stop at once too.
class Staging {
public:
    Staging(const fs::path& folder, bool made) : folder_(folder), made_(made) {
        // A folder made here is registered as a whole, which covers what is put in it later. In a
        // folder that was there before, add registers the files one by one, so that the folder
        // itself is not given up for removal.
        if (made_) slots_.push_back(stop::keepTemporary(folder_, true));
    }
    ~Staging() {
        std::error_code ec;
        if (!done_) {
            // Files first, since fs::remove takes away a folder only when it is empty. Errors go
            // into ec and are dropped, because a destructor must not throw.
            for (const fs::path& f : files_) fs::remove(f, ec);
            if (made_) fs::remove(folder_, ec);  // only when empty
        }
        // Done in both cases, and after the removal, so that the files stay registered until they
        // are gone.
        for (int slot : slots_) stop::forgetTemporary(slot);
    }
    // A copy would remove the same files and give back the same slots a second time.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // To be called before the file is created, so that a half-written one is covered too. Removing
    // a file that never came into being does no harm.
    void add(const fs::path& file) {
        files_.push_back(file);
        if (!made_) slots_.push_back(stop::keepTemporary(file, false));
    }
    void keep() { done_ = true; }

private:
    fs::path folder_;
    bool made_;
    bool done_ = false;
    std::vector<fs::path> files_;
    std::vector<int> slots_;
};

struct Taken {
    int index;
    std::string name;    // the device's file name, also the PC file's
    uint64_t bytes;
    std::string sha256;
};

// Builds the job as TOML, one [[write]] table per file in the order they were taken. The index is
// the file's row in the model and not its place in the list: if the scanner lacks row 1, the job
// has index 0 followed by index 2. The clock line appears only for a model with a clock.
std::string jobText(const m::Model& model, const std::string& port, const std::vector<Taken>& files) {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string text = "# A snapshot of the " + std::string(model.name) + " on " + port + ", taken " +
                       utcText(static_cast<uint32_t>(seconds)) + " by scanlink " + SCAN_VERSION + ".\n" +
                       "# scanlink run job.toml --port PORT writes every file back (each must still have\n"
                       "# its SHA-256), reads them back to compare" +
                       (model.hasClock ? std::string(" and sets the clock") : std::string()) + ".\n";
    text += "model = \"" + std::string(model.name) + "\"\n";
    if (model.hasClock) text += "clock = \"now\"\n";
    text += "verify = true\n";
    for (const Taken& f : files)
        text += "\n[[write]]\nindex = " + std::to_string(f.index) + "\nfile = \"" + f.name + "\"\nsha256 = \"" +
                f.sha256 + "\"\n";
    return text;
}

}  // namespace

void cmdSnapshot(Host& host, const std::string& dir) {
    if (dir.empty()) throw UsageError("give the folder for the snapshot");
    const bool make = checkFolder(dir);
    const fs::path folder = pcPath(dir);
    host.connect();
    const m::Model& model = host.model();
    TransferObject obj(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
    LinkScope link(host, obj);

    std::error_code ec;
    // False without an error means that the folder has come into being since checkFolder looked.
    // That is refused as well, because Staging would otherwise treat a folder it did not make as
    // its own.
    if (make && !fs::create_directories(folder, ec))
        throw Failure("cannot make the folder " + dir + ": " + (ec ? ec.message() : "it appeared meanwhile"));
    Staging staging(folder, make);

    std::vector<Taken> taken;
    json files = json::array();
    for (size_t i = 0; i < model.files.size(); ++i) {
        const m::FileRow& row = model.files[i];
        const int index = static_cast<int>(i);
        const std::string file = inFolder(dir, row.fileName());
        host.checkpoint("reading " + row.fileName() + " (the snapshot is not complete; nothing was kept)");
        m::Head head{};
        // The head is read first to tell a file that is absent, which is skipped, from a read that
        // failed, which ends the snapshot. Taking the second for the first would give a snapshot
        // that silently lacks a file.
        const m::HeadRead held = readDeviceFileHead(host.libs().link(), row, head);
        if (held == m::HeadRead::noFile) continue;  // the scanner does not hold this one
        if (held == m::HeadRead::failed)
            throw Failure("cannot find out whether the scanner holds " + row.fileName() + ": " + host.failureText() +
                          "; the snapshot was not kept");
        staging.add(pcPath(file));
        if (!upload(host, obj, row, index, file).ok)
            throw Failure("read of " + row.fileName() + " failed: " + host.failureText() + "; the snapshot was not kept");
        std::string error;
        // Hashed from the file on disk, so the job pins what was really stored there.
        const std::string sha256 = sha256File(pcPath(file), error);
        if (sha256.empty()) throw Failure("cannot read " + file + " back: " + error + "; the snapshot was not kept");
        const uint64_t bytes = fs::file_size(pcPath(file), ec);
        taken.push_back({index, row.fileName(), bytes, sha256});
        files.push_back({{"index", index}, {"device_file", row.fileName()}, {"file", file}, {"bytes", bytes},
                         {"sha256", sha256}});
        host.say("read " + row.fileName() + " (" + std::to_string(bytes) + " bytes, sha256 " + sha256 + ")");
    }
    // The throw also runs Staging's destructor, which removes the folder if it was made here.
    if (taken.empty())
        throw Failure("the " + std::string(model.name) + " on " + host.port() +
                      " holds no files: there is nothing to snapshot");

    const std::string jobFile = inFolder(dir, kSnapshotJobName);
    staging.add(pcPath(jobFile));
    {
        std::ofstream out(pcPath(jobFile), std::ios::binary | std::ios::trunc);
        out << jobText(model, host.port(), taken);
        // Flushed before the test, so that an error in writing out the buffer is seen while the
        // snapshot can still be dropped.
        out.flush();
        if (!out) throw Failure("cannot write " + jobFile + "; the snapshot was not kept");
    }
    // From here on the destructor leaves the files in place, so this must follow the check of the
    // job file.
    staging.keep();
    host.report()["model"] = std::string(model.name);
    host.report()["dir"] = dir;
    host.report()["files"] = files;
    host.report()["job"] = jobFile;
    host.say("wrote " + jobFile + ": scanlink run " + jobFile + " --port PORT writes these " +
             std::to_string(taken.size()) + (taken.size() == 1 ? " file" : " files") + " back");
}

}  // namespace scanlink
