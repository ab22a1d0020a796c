/*
 * Serves the Scanner page: short commands run within their request, while writes, verifies, reads
 * and deletes run as operations on threads of their own and report through the hub. An operation
 * passes through start(), opArgs(), run(), onLine() for its output and finish(). Its Op then stays
 * in ops_ for a while, so new pages see how it ended and a read can be fetched. A port is taken
 * from BusyPorts before a command and given back after it. mutex_ guards the maps of operations
 * and threads, and children are waited for without it.
 */
#include "ui/scanner_ops.hpp"

#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "base/child_flags.hpp"
#include "scan_models.hpp"
#include "sys/host.hpp"
#include "ui/replies.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;
namespace m = scan::models;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long a transfer of `bytes` may take at `baud`: four times the line's
// time, the reply windows of every block, and a minute.
std::chrono::milliseconds transferDeadline(size_t bytes, uint32_t baud) {
    // bytes * 10 / baud is the line's time at ten bit times a byte: 115200 bytes at 115200 baud
    // take 10 s, so 40 s here, to which come the minute and 0.1 s per block. A baud of 0 counts as
    // 1, as the division would give infinity, which fits no integer.
    const double line = 4.0 * static_cast<double>(bytes) * 10 / std::max<uint32_t>(baud, 1);
    const double windows = static_cast<double>(bytes) / m::kBlockSize * 0.1;
    return std::chrono::milliseconds(static_cast<int64_t>((60 + line + windows) * 1000));
}

std::string isoTime(std::time_t t) {
    const std::tm tm = localTime(t);
    char text[32];
    // No zone is written, so whoever reads the text has to take it as the time localTime gives.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// A file index as a page gives it: up to three digits.
std::optional<int> fileIndex(const std::string& text) {
    // Checked before stoi, which then can neither throw nor overflow: "007" gives 7 and "999" is
    // the most, while "", "-1" and "1000" give nothing.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(text);
}

}  // namespace

// The hub, the busy ports and the metrics are held by reference and must outlive this object. The
// scratch folder becomes its own, removed with it.
ScannerOps::ScannerOps(EventHub& hub, BusyPorts& busy, Metrics& metrics, ChildArgs args, OfferedPorts offered,
                       fs::path scratch)
    : hub_(hub),
      busy_(busy),
      metrics_(metrics),
      args_(std::move(args)),
      offered_(std::move(offered)),
      scratch_(std::move(scratch)) {}

ScannerOps::~ScannerOps() {
    // Joined before the folder goes, since running operations still use files in it. joinAll()
    // only waits: without a killAll() before it, this can last until an operation's deadline.
    joinAll();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

bool ScannerOps::usable(const std::string& port, std::string& why) const {
    if (port.empty()) {
        why = "no port chosen";
        return false;
    }
    if (const auto refused = offered_.refusal({port})) {
        why = *refused;
        return false;
    }
    if (!portExists(port)) {
        why = "no such serial port: " + port;
        return false;
    }
    return true;
}

void ScannerOps::sendBusy(httplib::Response& res, BusyPorts::Holder holder) {
    sendJson(res, errorBody(holder == BusyPorts::Holder::Station ? kStationBusy : "the port is busy with another operation"),
             409);
}

bool ScannerOps::busy() { return busy_.scannerBusy(); }

json ScannerOps::quick(const std::string& port, const std::vector<std::string>& command) {
    std::vector<std::string> args = args_.command(port);
    args.insert(args.end(), command.begin(), command.end());
    // Blocks the request's thread for up to a minute. A command that failed may give neither files
    // nor clock, hence the checks below.
    json report = runForReport(args, 60s);
    // Each row with its device file name, as the scanner calls it.
    if (report.contains("files") && report["files"].is_array())
        for (json& row : report["files"])
            if (row.is_object() && row.contains("name") && row.contains("ext"))
                row["device_file"] = row.value("name", "") + "." + row.value("ext", "");
    // `command` must not be empty. The PC's time is taken after the command has returned, close to
    // when the scanner's clock was read.
    if (command.front() == "clock") {
        report["pc_time"] = isoTime(std::time(nullptr));
        if (report.contains("clock") && report["clock"].is_number())
            report["device_time"] = isoTime(static_cast<std::time_t>(report["clock"].get<uint32_t>()));
    }
    return report;
}

// Gives the operation's id, or a code the answers turn into a status: -2 when the station holds
// the port, -1 when another operation does or the server is stopping, 0 when the upload could not
// be kept. Ids must therefore stay above 0.
int ScannerOps::start(const std::string& kind, const std::string& port, int index, const std::string& upload,
                      const std::string& name) {
    // Each start collects the threads that ended before it, so they do not pile up.
    joinEnded();
    auto op = std::make_shared<Op>();
    op->kind = kind;
    op->port = port;
    op->index = index;
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return -1;
        // From here the port is held, and each way out has to give it back: the failed upload
        // below does so itself, a started operation in finish().
        if (const BusyPorts::Holder holder = busy_.takePort(port); holder != BusyPorts::Holder::None)
            return holder == BusyPorts::Holder::Station ? -2 : -1;
        id = nextId_++;
        if (kind == "read") {
            // A new read on a port replaces the one before, read or not.
            for (auto& [other, o] : ops_)
                if (o->kind == "read" && o->port == port && !o->download.empty()) {
                    // Holding the port means the earlier read has given it up, so its file is no
                    // longer being written. With the path cleared, takeDownload() finds nothing to
                    // serve.
                    std::error_code ec;
                    fs::remove(o->download, ec);
                    o->download.clear();
                }
            op->download = scratch_ / ("read-" + std::to_string(id) + ".bin");
        }
        // Entered before the thread starts, since run() looks the operation up by its id.
        ops_[id] = op;
    }
    // Stands for a delete, which carries no file; opArgs() puts in the size for the other kinds.
    size_t bytes = m::kHeadSize;
    std::vector<std::string> args = opArgs(id, *op, upload, name, bytes);
    // Empty only when the upload could not be written. Nothing was published or started yet, so
    // releasing the port and dropping the entry undoes it all.
    if (args.empty()) {
        std::lock_guard lock(mutex_);
        busy_.releasePort(port);
        ops_.erase(id);
        return 0;
    }
    op->state = {{"id", id}, {"kind", kind}, {"port", port}, {"index", index}, {"state", "working"}, {"pct", 0}};
    // Published before the thread exists, so "working" comes ahead of any progress.
    hub_.publish("op", "op:" + std::to_string(id), op->state);
    const auto deadline = transferDeadline(bytes * (kind == "verify" ? 2 : 1), args_.baud);
    // Held while the thread is entered: the new thread needs the lock too, so its id cannot reach
    // endedThreads_ before it is in threads_.
    std::lock_guard lock(mutex_);
    threads_.emplace(id, std::thread([this, id, args, deadline] {
        run(id, args, deadline);
        std::lock_guard ended(mutex_);
        endedThreads_.push_back(id);
    }));
    return id;
}

// Also fills in op.upload and `bytes`, from which start() works out the deadline. The general
// options come first, then the command with its operands.
std::vector<std::string> ScannerOps::opArgs(int id, Op& op, const std::string& upload, const std::string& name,
                                            size_t& bytes) {
    std::vector<std::string> args = args_.command(op.port);
    args.push_back(child::kProgressJson);
    const std::string index = std::to_string(op.index);
    if (op.kind == "write" || op.kind == "verify") {
        // Under the name the browser gave (the history records it), in a
        // folder of the operation's own.
        std::error_code ec;
        // The id in the folder's name keeps two uploads of the same name apart, and finish() can
        // remove the folder whole.
        const fs::path folder = scratch_ / ("op-" + std::to_string(id));
        fs::create_directory(folder, ec);
        op.upload = folder / pcPath(uploadName(name));
        std::ofstream out(op.upload, std::ios::binary);
        out.write(upload.data(), static_cast<std::streamsize>(upload.size()));
        // Closed before the check, because a full disk may show only when the last buffered bytes
        // are written. The child also opens the file by name and needs all of it there.
        out.close();
        if (!out) return {};
        bytes = upload.size();
        // The history keeps the name the user knows, not the scratch copy's
        // (joined to its option: a name such as "--help" stays a value).
        args.insert(args.end(), {std::string(child::kRecordAs) + "=" + uploadName(name), op.kind, index, op.upload.string()});
    } else if (op.kind == "read") {
        // A read's size is not known beforehand, so its deadline allows for the largest file.
        bytes = largestUpload();
        // Recorded under the device file's name, as the download is named.
        args.insert(args.end(), {child::kRecordAsDeviceFile, "read", index, op.download.string()});
    } else {
        args.insert(args.end(), {"delete", index});
    }
    return args;
}

// Runs on the child's reader thread. A line without "progress" is taken as the report, and a later
// one replaces it; lines that are no JSON object are passed over.
void ScannerOps::onLine(const std::shared_ptr<Op>& op, const std::string& key, const std::string& line, json& report) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    if (!j.contains("progress")) {
        report = std::move(j);
        return;
    }
    // Copied under the lock and published after it, so the hub does its work without mutex_ held.
    json state;
    {
        std::lock_guard lock(mutex_);
        op->state["pct"] = j["progress"];
        for (const char* k : {"bytes", "total", "rate", "left"})
            if (j.contains(k)) op->state[k] = j[k];
        state = op->state;
    }
    // Marked as progress: the hub keeps each state as the latest but sends them to the pages at a
    // limited rate.
    hub_.publish("op", key, state, true);
}

void ScannerOps::run(int id, std::vector<std::string> args, std::chrono::milliseconds deadline) {
    std::shared_ptr<Op> op;
    {
        std::lock_guard lock(mutex_);
        // The shared pointer keeps the Op alive here even after ops_ has dropped its entry.
        op = ops_[id];
    }
    const std::string key = "op:" + std::to_string(id);
    json report;
    std::string error;
    auto child = startChild(args, [&](const std::string& line) { onLine(op, key, line, report); }, error);
    if (child) {
        {
            std::lock_guard lock(mutex_);
            // Stored under the lock because killAll() looks for it from another thread.
            op->child = std::move(child);
        }
        // Waits without mutex_: onLine() needs it for each progress line, and so do other requests
        // while a long transfer runs.
        if (!op->child->wait(deadline)) {
            op->child->kill();
            error = "the operation did not end in time and was stopped";
        }
    } else {
        error = "cannot start scanlink: " + error;
    }
    finish(op, key, report, error);
}

void ScannerOps::finish(const std::shared_ptr<Op>& op, const std::string& key, const json& report,
                        const std::string& error) {
    json state;
    {
        std::lock_guard lock(mutex_);
        // Success needs a report that says so; an exit code alone does not count.
        const bool ok = report.is_object() && report.value("ok", false);
        op->state["state"] = ok ? "done" : "failed";
        if (ok) op->state["pct"] = 100;
        if (report.is_object()) {
            op->state["result"] = report;
            if (!ok) op->state["error"] = report.value("error", "the operation failed");
        } else {
            // Only used without a report, whose own error goes first. `error` is empty when the
            // child ended by itself or through killAll() and reported nothing.
            op->state["error"] = error.empty() ? "the operation was stopped before it ended" : error;
        }
        // A name here marks a read that can be fetched: takeDownload() refuses one without it, and
        // the file of such a read is removed below.
        if (op->kind == "read" && ok) op->downloadName = report.value("device_file", "scanner-file.bin");
        op->finished = true;
        op->finishedAt = Clock::now();
        // The next operation may start on the port from here on, even before the clean-up below.
        // Files are named by id, so the two do not meet.
        busy_.releasePort(op->port);
        state = op->state;
    }
    // Called without mutex_, as it takes a lock of its own and asks a callback for the cradle's
    // label.
    metrics_.takeOperation(op->kind, op->port, report);
    std::error_code ec;
    if (!op->upload.empty()) fs::remove_all(op->upload.parent_path(), ec);
    std::lock_guard lock(mutex_);
    // What a failed read left is no download.
    if (op->kind == "read" && op->downloadName.empty() && !op->download.empty()) {
        fs::remove(op->download, ec);
        op->download.clear();
    }
    // The oldest go first, then this one (the newest, which stays) is
    // published: a page that comes in between never gets more than the
    // kept ones. Both under the lock that forgets.
    forgetOldLocked();
    hub_.publish("op", key, state);
}

void ScannerOps::forgetOldLocked() {
    std::vector<FinishedOp> finished;
    // Only finished operations are weighed, so a running one keeps its entry and its file however
    // old it is.
    for (const auto& [id, op] : ops_)
        if (op->finished) finished.push_back({id, op->finishedAt});
    // Picked first and erased here, since erasing within the loop over ops_ would invalidate its
    // iterator.
    for (const int id : finishedToForget(finished, kKept, Clock::now(), kKeptFor)) {
        const auto it = ops_.find(id);
        if (!it->second->download.empty()) {
            std::error_code ec;
            fs::remove(it->second->download, ec);
        }
        hub_.forget("op:" + std::to_string(id));
        ops_.erase(it);
    }
}

void ScannerOps::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and joined after it, so two callers can never join the same
        // thread.
        for (const int id : endedThreads_) {
            const auto it = threads_.find(id);
            // joinAll() may have taken the thread already: one that ends after the swap still adds
            // its id here.
            if (it == threads_.end()) continue;
            ended.push_back(std::move(it->second));
            threads_.erase(it);
        }
        endedThreads_.clear();
    }
    // Each has only its return left.
    for (std::thread& t : ended) t.join();
}

void ScannerOps::tidy() {
    {
        std::lock_guard lock(mutex_);
        forgetOldLocked();
    }
    // Called after the block above has released mutex_, which joinEnded() locks itself.
    joinEnded();
}

void ScannerOps::killAll() {
    // Only stops the children. Each operation's own thread then sees its child end and goes on to
    // finish(), so joinAll() has to follow where that matters.
    std::lock_guard lock(mutex_);
    for (auto& [id, op] : ops_)
        if (!op->finished && op->child) op->child->kill();
}

void ScannerOps::joinAll() {
    std::map<int, std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the joins run without the lock: the ending threads need it in finish()
        // and to note their id.
        threads.swap(threads_);
        endedThreads_.clear();
    }
    for (auto& [id, t] : threads) t.join();
}

bool ScannerOps::takeDownload(int id, fs::path& file, std::string& name) {
    std::lock_guard lock(mutex_);
    const auto it = ops_.find(id);
    if (it == ops_.end() || it->second->kind != "read" || !it->second->finished || it->second->downloadName.empty())
        return false;
    // Emptied under the lock, so of two requests for the same read only one gets the file. It is
    // then the caller's to remove, as forgetting the operation no longer finds a path.
    file = std::exchange(it->second->download, {});
    name = it->second->downloadName;
    return !file.empty();
}

void ScannerOps::answerQuick(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& command) {
    const json body = bodyJson(req);
    // Checked first, because value() below throws when the port is there but is no string.
    if (const auto wrong = wrongField(body, {{"port", FieldKind::String}})) return sendJson(res, errorBody(*wrong), 400);
    const std::string port = body.value("port", "");
    std::string why;
    if (!usable(port, why)) return sendJson(res, errorBody(why), 400);
    // Held while it runs, as every operation on the port.
    if (const BusyPorts::Holder holder = busy_.takePort(port); holder != BusyPorts::Holder::None)
        return sendBusy(res, holder);
    json report;
    try {
        report = quick(port, command);
    } catch (...) {
        // Given back on this path too: a port left taken would refuse every later operation on it.
        busy_.releasePort(port);
        throw;
    }
    busy_.releasePort(port);
    sendJson(res, report);
}

// A file sent as the body, its port, index and name in the address (or the
// index in a JSON body).
void ScannerOps::answerTransfer(const httplib::Request& req, httplib::Response& res, const std::string& kind) {
    const std::string port = req.get_param_value("port");
    std::string why;
    if (!usable(port, why)) return sendJson(res, errorBody(why), 400);
    std::string text = req.get_param_value("index");
    // A prefix test, so "application/json; charset=utf-8" counts too. An index in the body
    // replaces the one in the address and goes through fileIndex() as text, which refuses -3 or
    // 1000.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
        const json body = json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("index") && body["index"].is_number_integer())
            text = std::to_string(body["index"].get<int>());
    }
    const std::optional<int> index = fileIndex(text);
    if (!index) return sendJson(res, errorBody("no file index"), 400);
    if (req.body.empty()) return sendJson(res, errorBody("no file was sent"), 400);
    const int id = start(kind, port, *index, req.body, req.get_param_value("name"));
    // Tested before id < 0, which would name the wrong holder.
    if (id == -2) return sendBusy(res, BusyPorts::Holder::Station);
    // -1 has two meanings, told apart by stopping_.
    if (id < 0)
        return sendJson(res, errorBody(stopping_ ? "the server is stopping" : "the port is busy with another operation"), 409);
    if (id == 0) return sendJson(res, errorBody("the file could not be kept for sending"), 500);
    sendJson(res, {{"op", id}}, 202);
}

// The port and index in a JSON body (a read's port may be in the address).
void ScannerOps::answerOnDevice(const httplib::Request& req, httplib::Response& res, const std::string& kind) {
    const json body = bodyJson(req);
    if (const auto wrong = wrongField(body, {{"port", FieldKind::String}})) return sendJson(res, errorBody(*wrong), 400);
    // For a read, the body's port goes before the one in the address.
    const std::string port = kind == "read" ? body.value("port", req.get_param_value("port")) : body.value("port", "");
    std::string why;
    if (!usable(port, why)) return sendJson(res, errorBody(why), 400);
    if (!body.contains("index") || !body["index"].is_number_integer()) return sendJson(res, errorBody("no file index"), 400);
    // No test for 0 follows: only a write or a verify, which keep an upload, can give it.
    const int id = start(kind, port, body["index"].get<int>(), {});
    if (id == -2) return sendBusy(res, BusyPorts::Holder::Station);
    if (id < 0) return sendJson(res, errorBody("the port is busy with another operation"), 409);
    sendJson(res, {{"op", id}}, 202);
}

// Served once: the file is taken from its read here, and removed once its
// bytes are in the answer.
void ScannerOps::answerDownload(const httplib::Request& req, httplib::Response& res) {
    fs::path file;
    std::string name;
    // The route lets through one to nine digits, so the number always fits an int and stoi does
    // not throw.
    if (!takeDownload(std::stoi(req.matches[1]), file, name)) return sendJson(res, errorBody("no such read"), 404);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // is_open() tells a missing file from an empty one: both give no bytes, but an empty file is a
    // valid answer.
    const bool read = in.is_open() && (in.good() || in.eof());
    // Closed first, because Windows does not remove a file this stream holds open.
    in.close();
    std::error_code ec;
    fs::remove(file, ec);
    if (!read) return sendJson(res, errorBody("the read file is gone"), 410);
    res.set_header("Content-Disposition", "attachment; filename=\"" + downloadName(name) + "\"");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(bytes), "application/octet-stream");
}

void ScannerOps::addRoutes(httplib::Server& server) {
    auto quickRoute = [this](std::vector<std::string> command) {
        // The command is captured by value, as quickRoute's parameter is gone when a request
        // comes. `this` is a plain pointer, so this object must outlive the server's handling of
        // requests.
        return [this, command](const httplib::Request& req, httplib::Response& res) { answerQuick(req, res, command); };
    };
    server.Post("/api/scanner/detect", quickRoute({"detect"}));
    server.Post("/api/scanner/files", quickRoute({"files", "--held"}));
    server.Post("/api/scanner/clock", quickRoute({"clock", "get"}));
    server.Post("/api/scanner/clock/set", quickRoute({"clock", "set", "now"}));
    for (const std::string kind : {"write", "verify"})
        server.Post("/api/scanner/" + kind,
                    [this, kind](const httplib::Request& req, httplib::Response& res) { answerTransfer(req, res, kind); });
    for (const std::string kind : {"read", "delete"})
        server.Post("/api/scanner/" + kind,
                    [this, kind](const httplib::Request& req, httplib::Response& res) { answerOnDevice(req, res, kind); });
    server.Post(R"(/api/download/(\d{1,9}))",
                [this](const httplib::Request& req, httplib::Response& res) { answerDownload(req, res); });
}

}  // namespace scanlink::ui
