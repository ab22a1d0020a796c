#include "ui/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/child_flags.hpp"
#include "history/query.hpp"
#include "ports/hotplug.hpp"
#include "ports/identity.hpp"
#include "ports/labels.hpp"
#include "ports/patterns.hpp"
#include "run/job.hpp"
#include "run/settings.hpp"
#include "scan_models.hpp"
#include "stop/interrupts.hpp"
#include "sys/browser.hpp"
#include "sys/child_process.hpp"
#include "sys/host.hpp"
#include "ui/embedded_files.hpp"
#include "ui/hub.hpp"
#include "ui/security.hpp"

namespace scanlink {

namespace fs = std::filesystem;
namespace m = scan::models;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The largest file a page may send: the largest region and a head.
size_t largestUpload() {
    size_t largest = 0;
    for (const m::Model& model : m::kModels)
        for (const m::FileRow& row : model.files) largest = std::max<size_t>(largest, row.regionSize);
    return largest + m::kHeadSize;
}

// How long a transfer of `bytes` may take at `baud`: four times the line's
// time, the reply windows of every block, and a minute.
std::chrono::milliseconds transferDeadline(size_t bytes, uint32_t baud) {
    const double line = 4.0 * static_cast<double>(bytes) * 10 / std::max<uint32_t>(baud, 1);
    const double windows = static_cast<double>(bytes) / m::kBlockSize * 0.1;
    return std::chrono::milliseconds(static_cast<int64_t>((60 + line + windows) * 1000));
}

std::string isoTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

constexpr size_t kServerThreads = 24;
// The finished operations kept for new pages (and their read files): the
// last ones, none older than an hour.
constexpr size_t kKeptOps = 16;
constexpr auto kKeptOpsFor = 1h;

json errorBody(const std::string& why) { return {{"error", why}}; }

void sendJson(httplib::Response& res, const json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// ADDR:PORT, [ADDR]:PORT; the address alone keeps port 0 (a free one).
bool parseListen(const std::string& text, std::string& address, int& port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        address = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            portText = text.substr(close + 2);
        }
    } else {
        const size_t colon = text.rfind(':');
        address = text.substr(0, colon);
        if (colon != std::string::npos) portText = text.substr(colon + 1);
    }
    if (address.empty()) return false;
    port = 0;
    if (portText.empty()) return true;
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    port = std::stoi(portText);
    return port <= 65535;
}

// The name of a file the browser sent, as a plain file name: no folder,
// no control characters, at most 100 bytes; "upload.bin" when nothing is
// left.
std::string uploadName(const std::string& given) {
    std::string name = given.substr(given.find_last_of("/\\") == std::string::npos ? 0 : given.find_last_of("/\\") + 1);
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ':'; }),
               name.end());
    if (name.size() > 100) name.resize(100);
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
    return name.empty() ? "upload.bin" : name;
}

// The models' names, for the pages' choices.
json modelNames() {
    json names = json::array();
    for (const m::Model& model : m::kModels) names.push_back(std::string(model.name));
    return names;
}

bool isLoopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

// A job's name as the page gives it: a file directly in the jobs folder,
// never a path.
bool plainJobName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    if (name.front() == '.') return false;
    return name.size() > 5 && name.substr(name.size() - 5) == ".toml";
}

// A command of this program started for the server: a thread hands each
// line of its output to `onLine` as it comes.
class LineChild {
public:
    LineChild(std::unique_ptr<ChildProcess> child, std::function<void(const std::string&)> onLine)
        : child_(std::move(child)) {
        reader_ = std::thread([this, onLine = std::move(onLine)] {
            std::string line;
            while (true) {
                const ChildProcess::Read r = child_->readLine(line, 1s);
                if (r == ChildProcess::Read::End) break;
                if (r == ChildProcess::Read::Line) onLine(line);
            }
            std::lock_guard lock(mutex_);
            readerDone_ = true;
            done_.notify_all();
        });
    }
    ~LineChild() {
        child_->kill();
        if (reader_.joinable()) reader_.join();
    }
    bool writeInput(std::string_view bytes) { return child_->write(bytes); }
    // The exit code once the command ended and its last line was handled;
    // nothing while it runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        const std::optional<int> code = child_->wait(timeout);
        if (!code) return std::nullopt;
        // Its output ends with it (or, for a run, with its workers, which
        // end after their step): the lines are all handled first.
        std::unique_lock lock(mutex_);
        done_.wait_until(lock, std::max(deadline, Clock::now() + 10s), [this] { return readerDone_; });
        return code;
    }
    void kill() { child_->kill(); }

private:
    std::unique_ptr<ChildProcess> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool readerDone_ = false;
};

std::unique_ptr<LineChild> startChild(const std::vector<std::string>& args,
                                      std::function<void(const std::string&)> onLine, std::string& error) {
    try {
        return std::make_unique<LineChild>(ChildProcess::startSelf(args), std::move(onLine));
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

class UiServer {
public:
    explicit UiServer(const UiOptions& options) : options_(options) {}
    int run();

private:
    // ---- what the pages see ------------------------------------------------
    json portsJson();
    void publishPorts(bool force);
    void watchPorts();
    json jobsJson();
    std::optional<fs::path> jobPath(const std::string& name, std::string& why);
    bool locked() const { return lockedJob_.has_value(); }

    // ---- commands on one scanner -------------------------------------------
    std::vector<std::string> commonArgs(const std::string& port) const;
    // Runs a short command to its end; the report it printed, or an error.
    json runCommand(const std::vector<std::string>& args, std::chrono::milliseconds deadline);
    // Starts an operation in the background; its progress and end are
    // published as `op` events. Returns the operation's number, or -1 when
    // the port is busy.
    int startOp(const std::string& kind, const std::string& port, int index, const std::string& upload,
                const std::string& name = {});
    void runOp(int id, std::vector<std::string> args, std::chrono::milliseconds deadline);
    // Forgets the finished operations beyond kKeptOps or kKeptOpsFor, with
    // their events and read files (opsMutex_ held).
    void forgetOldOpsLocked();
    // Joins the threads of the operations that have ended.
    void joinEndedOps();

    // ---- the station -------------------------------------------------------
    json startRun(const json& request, int& status);
    void stopRun();
    void onRunLine(const std::string& line);

    // ---- the history -------------------------------------------------------
    json historyStateJson() const;
    // The records that a request's filters ask for, as `scanlink history`
    // reads them: 200, or the status with `error` the body to answer.
    int readHistory(const httplib::Request& req, std::vector<HistoryRecord>& records, json& error) const;

    void routes(httplib::Server& server);
    void shutdown();

    UiOptions options_;
    Labels labels_;  // from --labels: the names of the ports and tiles
    std::optional<std::string> lockedJob_;
    std::string token_;
    ui::HostPolicy policy_;
    std::string listenText_;
    ui::EventHub hub_;
    fs::path scratch_;  // uploads and reads on their way through
    std::atomic<bool> stopping_{false};
    std::unique_ptr<PortEvents> portEvents_;

    std::mutex portsMutex_;
    json lastPorts_;

    struct Op {
        std::string kind;
        std::string port;
        int index = -1;
        fs::path upload;
        fs::path download;
        std::string downloadName;
        std::unique_ptr<LineChild> child;
        json state;
        bool finished = false;
        Clock::time_point finishedAt;
    };
    std::mutex opsMutex_;
    std::map<int, std::shared_ptr<Op>> ops_;
    std::map<std::string, int> busyPorts_;
    std::map<int, std::thread> opThreads_;
    std::vector<int> endedOpThreads_;  // their work done: to join
    int nextOp_ = 1;

    std::mutex runMutex_;
    std::unique_ptr<LineChild> run_;
    std::thread runThread_;
    std::string runJob_;
    bool runWatch_ = false;
    int runStops_ = 0;
    std::string runState_ = "idle";
    std::string summaryLines_;    // the run's --json output, line for line
    json results_ = json::array();
    std::map<std::string, json> tiles_;
};

// ---- ports -------------------------------------------------------------------

json UiServer::portsJson() {
    std::vector<PortIdentity> ids;
    if (options_.ports.empty()) {
        ids = presentPorts();
    } else {
        for (const std::string& p : expandPorts(options_.ports))
            if (portExists(p)) ids.push_back(portIdentity(p));
    }
    json list = json::array();
    for (const PortIdentity& id : ids) {
        json j = portIdentityJson(id);
        j["shown"] = cradleName(labels_, id).shown;
        j["short"] = shortCradleName(labels_, id);
        if (const std::string vp = id.vendorProduct(); !vp.empty()) j["usb_id"] = vp;
        if (!id.serial.empty()) j["usb_serial"] = id.serial;
        std::string description = id.friendlyName;
        if (description.empty()) {
            description = id.manufacturer;
            if (!id.product.empty()) description += (description.empty() ? "" : " ") + id.product;
        }
        if (description.empty()) description = id.driver;
        if (!description.empty()) j["description"] = description;
        list.push_back(std::move(j));
    }
    return list;
}

void UiServer::publishPorts(bool force) {
    json ports = portsJson();
    std::lock_guard lock(portsMutex_);
    if (!force && ports == lastPorts_) return;
    lastPorts_ = ports;
    hub_.publish("ports", "ports", {{"ports", ports}});
}

// Lists the ports again at once when the system announces a device, and
// every two seconds in any case: pseudo-terminals and links (udev's stable
// names, made after the kernel's event) come with no event of their own.
// Once a second or two, forgets the old finished operations.
void UiServer::watchPorts() {
    int quiet = 0;  // seconds without an event
    while (!stopping_) {
        bool announced = true;
        if (portEvents_) {
            announced = !portEvents_->take(1000).empty() || ++quiet >= 2;
            if (announced) quiet = 0;
        } else {
            for (int i = 0; i < 20 && !stopping_; ++i) std::this_thread::sleep_for(100ms);
        }
        // The finished operations' time runs out here too.
        {
            std::lock_guard lock(opsMutex_);
            forgetOldOpsLocked();
        }
        joinEndedOps();
        if (announced && !stopping_) publishPorts(false);
    }
}

// ---- jobs --------------------------------------------------------------------

std::optional<fs::path> UiServer::jobPath(const std::string& name, std::string& why) {
    if (options_.jobs.empty()) {
        why = "no jobs folder: start scanlink ui with --jobs FOLDER";
        return std::nullopt;
    }
    if (!plainJobName(name)) {
        why = "not a job of the jobs folder: " + name;
        return std::nullopt;
    }
    if (lockedJob_ && name != *lockedJob_) {
        why = "this station runs " + *lockedJob_ + " only";
        return std::nullopt;
    }
    const fs::path folder = pcPath(options_.jobs);
    const fs::path path = folder / pcPath(name);
    std::error_code ec;
    // A regular file in the folder itself: no link that leads out of it.
    if (fs::is_symlink(fs::symlink_status(path, ec)) || !fs::is_regular_file(fs::symlink_status(path, ec))) {
        why = "no such job: " + name;
        return std::nullopt;
    }
    return path;
}

json UiServer::jobsJson() {
    json list = json::array();
    if (options_.jobs.empty()) return list;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pcPath(options_.jobs), ec)) {
        const std::string name = entry.path().filename().string();
        if (plainJobName(name) && entry.is_regular_file(ec) && !entry.is_symlink(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (lockedJob_ && name != *lockedJob_) continue;
        json j = {{"name", name}};
        try {
            const Job job = loadJob(pcPath(options_.jobs) / pcPath(name));
            json steps = json::array();
            for (const JobWrite& w : job.writes)
                steps.push_back({{"step", "write " + std::to_string(w.index)},
                                 {"index", w.index},
                                 {"file", w.file},
                                 {"size", w.size},
                                 {"pinned", !w.sha256.empty()}});
            if (job.clock) steps.push_back({{"step", "clock"}, {"value", *job.clock}});
            if (job.verify) steps.push_back({{"step", "verify"}});
            j["steps"] = steps;
            if (!job.model.empty()) j["model"] = job.model;
        } catch (const JobError& e) {
            j["error"] = e.what();
            j["problems"] = e.problems;
        }
        list.push_back(std::move(j));
    }
    return list;
}

// ---- commands ----------------------------------------------------------------

std::vector<std::string> UiServer::commonArgs(const std::string& port) const {
    std::vector<std::string> args = {"--port", port, "--baud", std::to_string(options_.baud), "--json"};
    const HistorySettings& h = options_.history;
    if (h.off) args.push_back("--no-history");
    if (!h.location.empty()) args.insert(args.end(), {"--history", h.location});
    if (!h.operatorName.empty()) args.insert(args.end(), {"--operator", h.operatorName});
    if (!h.station.empty()) args.insert(args.end(), {"--station", h.station});
    return args;
}

json UiServer::runCommand(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    json report;
    std::string error;
    std::mutex lock;
    auto child = startChild(args, [&](const std::string& line) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && !j.contains("progress")) {
            std::lock_guard guard(lock);
            report = std::move(j);
        }
    }, error);
    if (!child) return {{"ok", false}, {"error", "cannot start scanlink: " + error}};
    const std::optional<int> code = child->wait(deadline);
    if (!code) {
        child->kill();
        return {{"ok", false}, {"error", "the scanner did not answer in time"}};
    }
    std::lock_guard guard(lock);
    if (!report.is_object()) return {{"ok", false}, {"error", "scanlink ended without a report (exit code " + std::to_string(*code) + ")"}};
    return report;
}

int UiServer::startOp(const std::string& kind, const std::string& port, int index, const std::string& upload,
                      const std::string& name) {
    joinEndedOps();
    auto op = std::make_shared<Op>();
    op->kind = kind;
    op->port = port;
    op->index = index;
    int id = 0;
    {
        std::lock_guard lock(opsMutex_);
        if (stopping_ || busyPorts_.contains(port)) return -1;
        id = nextOp_++;
        busyPorts_[port] = id;
        if (kind == "read") {
            // A new read on a port replaces the one before, read or not.
            for (auto& [other, o] : ops_)
                if (o->kind == "read" && o->port == port && !o->download.empty()) {
                    std::error_code ec;
                    fs::remove(o->download, ec);
                    o->download.clear();
                }
            op->download = scratch_ / ("read-" + std::to_string(id) + ".bin");
        }
        ops_[id] = op;
    }
    std::vector<std::string> args = commonArgs(port);
    args.push_back(child::kProgressJson);
    size_t bytes = m::kHeadSize;
    if (kind == "write" || kind == "verify") {
        // Under the name the browser gave (the history records it), in a
        // folder of the operation's own.
        std::error_code ec;
        const fs::path folder = scratch_ / ("op-" + std::to_string(id));
        fs::create_directory(folder, ec);
        op->upload = folder / pcPath(uploadName(name));
        std::ofstream out(op->upload, std::ios::binary);
        out.write(upload.data(), static_cast<std::streamsize>(upload.size()));
        out.close();
        if (!out) {
            std::lock_guard lock(opsMutex_);
            busyPorts_.erase(port);
            ops_.erase(id);
            return 0;
        }
        bytes = upload.size();
        // The history keeps the name the user knows, not the scratch copy's
        // (joined to its option: a name such as "--help" stays a value).
        args.insert(args.end(), {std::string(child::kRecordAs) + "=" + uploadName(name), kind, std::to_string(index), op->upload.string()});
    } else if (kind == "read") {
        bytes = largestUpload();
        // Recorded under the device file's name, as the download is named.
        args.insert(args.end(), {child::kRecordAsDeviceFile, "read", std::to_string(index), op->download.string()});
    } else {
        args.insert(args.end(), {"delete", std::to_string(index)});
    }
    op->state = {{"id", id}, {"kind", kind}, {"port", port}, {"index", index}, {"state", "working"}, {"pct", 0}};
    hub_.publish("op", "op:" + std::to_string(id), op->state);
    const auto deadline = transferDeadline(bytes * (kind == "verify" ? 2 : 1), options_.baud);
    std::lock_guard lock(opsMutex_);
    opThreads_.emplace(id, std::thread([this, id, args, deadline] {
        runOp(id, args, deadline);
        std::lock_guard ended(opsMutex_);
        endedOpThreads_.push_back(id);
    }));
    return id;
}

void UiServer::runOp(int id, std::vector<std::string> args, std::chrono::milliseconds deadline) {
    std::shared_ptr<Op> op;
    {
        std::lock_guard lock(opsMutex_);
        op = ops_[id];
    }
    const std::string key = "op:" + std::to_string(id);
    json report;
    std::string error;
    auto child = startChild(args, [&](const std::string& line) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_object()) return;
        if (j.contains("progress")) {
            json state;
            {
                std::lock_guard lock(opsMutex_);
                op->state["pct"] = j["progress"];
                for (const char* k : {"bytes", "total", "rate", "left"})
                    if (j.contains(k)) op->state[k] = j[k];
                state = op->state;
            }
            hub_.publish("op", key, state, true);
        } else {
            report = std::move(j);
        }
    }, error);
    std::optional<int> code;
    if (child) {
        {
            std::lock_guard lock(opsMutex_);
            op->child = std::move(child);
        }
        code = op->child->wait(deadline);
        if (!code) {
            op->child->kill();
            error = "the operation did not end in time and was stopped";
        }
    } else {
        error = "cannot start scanlink: " + error;
    }
    json state;
    {
        std::lock_guard lock(opsMutex_);
        const bool ok = report.is_object() && report.value("ok", false);
        op->state["state"] = ok ? "done" : "failed";
        if (ok) op->state["pct"] = 100;
        if (report.is_object()) {
            op->state["result"] = report;
            if (!ok) op->state["error"] = report.value("error", "the operation failed");
        } else {
            op->state["error"] = error.empty() ? "the operation was stopped before it ended" : error;
        }
        if (op->kind == "read" && ok) op->downloadName = report.value("device_file", "scanner-file.bin");
        op->finished = true;
        op->finishedAt = Clock::now();
        busyPorts_.erase(op->port);
        state = op->state;
    }
    std::error_code ec;
    if (!op->upload.empty()) fs::remove_all(op->upload.parent_path(), ec);
    std::lock_guard lock(opsMutex_);
    // What a failed read left is no download.
    if (op->kind == "read" && op->downloadName.empty() && !op->download.empty()) {
        fs::remove(op->download, ec);
        op->download.clear();
    }
    // The oldest go first, then this one (the newest, which stays) is
    // published: a page that comes in between never gets more than the
    // kept ones. Both under the lock that forgets.
    forgetOldOpsLocked();
    hub_.publish("op", key, state);
}

void UiServer::forgetOldOpsLocked() {
    std::vector<ui::FinishedOp> finished;
    for (const auto& [id, op] : ops_)
        if (op->finished) finished.push_back({id, op->finishedAt});
    for (const int id : ui::finishedToForget(finished, kKeptOps, Clock::now(), kKeptOpsFor)) {
        const auto it = ops_.find(id);
        if (!it->second->download.empty()) {
            std::error_code ec;
            fs::remove(it->second->download, ec);
        }
        hub_.forget("op:" + std::to_string(id));
        ops_.erase(it);
    }
}

void UiServer::joinEndedOps() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(opsMutex_);
        for (const int id : endedOpThreads_) {
            const auto it = opThreads_.find(id);
            if (it == opThreads_.end()) continue;
            ended.push_back(std::move(it->second));
            opThreads_.erase(it);
        }
        endedOpThreads_.clear();
    }
    // Each has only its return left.
    for (std::thread& t : ended) t.join();
}

// ---- the station -------------------------------------------------------------

json UiServer::startRun(const json& request, int& status) {
    std::string why;
    const auto path = jobPath(request.value("job", lockedJob_.value_or("")), why);
    if (!path) {
        status = 400;
        return errorBody(why);
    }
    std::vector<std::string> ports;
    if (request.contains("ports") && request["ports"].is_array())
        for (const json& p : request["ports"])
            if (p.is_string() && !p.get<std::string>().empty()) ports.push_back(p.get<std::string>());
    if (ports.empty()) ports = options_.ports;
    const bool watch = request.value("watch", false);
    const int retries = request.value("retries", kDefaultRetries);
    if (retries < 0 || retries > kMaxRetries) {
        status = 400;
        return errorBody("retries must be from 0 to " + std::to_string(kMaxRetries));
    }
    if (ports.empty() && !watch) {
        status = 400;
        return errorBody("no port: choose the ports, or watch for scanners");
    }
    // Only the ports this server offers.
    if (!options_.ports.empty()) {
        const auto offered = expandPorts(options_.ports);
        for (const std::string& p : expandPorts(ports))
            if (std::find(offered.begin(), offered.end(), p) == offered.end()) {
                status = 400;
                return errorBody("not a port of this station: " + p);
            }
    }
    // The last run's thread ends once its run has (outside the lock, which
    // its last lines take).
    std::thread previous;
    {
        std::lock_guard lock(runMutex_);
        if (run_) {
            status = 409;
            return errorBody("a run is going on");
        }
        previous.swap(runThread_);
    }
    if (previous.joinable()) previous.join();
    std::lock_guard lock(runMutex_);
    if (run_ || runThread_.joinable()) {
        status = 409;
        return errorBody("a run is going on");
    }
    std::vector<std::string> args = commonArgs("");
    args.erase(args.begin(), args.begin() + 2);  // --port goes to run
    args.insert(args.end(), {"run", path->string(), "--retries", std::to_string(retries), child::kEvents, child::kStopOnInput});
    if (!options_.labels.empty()) args.insert(args.end(), {"--labels", options_.labels});
    for (const std::string& p : ports) args.insert(args.end(), {"--port", p});
    if (watch) args.push_back("--watch");
    summaryLines_.clear();
    results_ = json::array();
    for (const auto& [port, tile] : tiles_) hub_.forget("tile:" + port);
    tiles_.clear();
    runJob_ = path->filename().string();
    runWatch_ = watch;
    runStops_ = 0;
    std::string error;
    run_ = startChild(args, [this](const std::string& line) { onRunLine(line); }, error);
    if (!run_) {
        status = 500;
        return errorBody("cannot start the run: " + error);
    }
    runState_ = "running";
    hub_.publish("run", "run", {{"state", runState_}, {"job", runJob_}, {"watch", watch}});
    runThread_ = std::thread([this] {
        // A watch runs until it is stopped; a run ends with its ports. The
        // run's own time-outs end every step; this bound is for a run that
        // hangs all the same.
        std::optional<int> code;
        while (!code) {
            code = run_->wait(std::chrono::milliseconds(1000));
            if (!code && stopping_ && runStops_ == 0) stopRun();
        }
        std::unique_ptr<LineChild> ended;
        std::lock_guard endLock(runMutex_);
        runState_ = "ended";
        hub_.publish("run", "run", {{"state", runState_}, {"job", runJob_}, {"watch", runWatch_}, {"summary", results_},
                                    {"exit_code", *code}});
        ended.swap(run_);
    });
    return {{"ok", true}};
}

void UiServer::stopRun() {
    std::lock_guard lock(runMutex_);
    if (!run_ || runStops_ >= 2) return;
    ++runStops_;
    run_->writeInput("x");
    runState_ = runStops_ == 1 ? "stopping" : "stopping_now";
    hub_.publish("run", "run", {{"state", runState_}, {"job", runJob_}, {"watch", runWatch_}});
}

void UiServer::onRunLine(const std::string& line) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    std::lock_guard lock(runMutex_);
    if (!j.contains("event")) {
        // The run's own output: each port's result, then the summary.
        summaryLines_ += line + "\n";
        if (!j.contains("summary")) results_.push_back(j);
    }
    std::string port;
    json tile;
    bool progress = false;
    if (j.contains("event")) {
        port = j.value("port", "");
        const json& e = j["event"];
        json& t = tiles_[port];
        if (t.is_null()) t = {{"port", port}, {"state", "waiting"}, {"try", 0}, {"pct", 0}};
        t["shown"] = j.value("name", port);
        if (!t.contains("short")) t["short"] = shortCradleName(labels_, portIdentity(port));
        const std::string kind = e.value("e", "");
        if (kind == "model") t["model"] = e.value("model", "");
        if (kind == "step") {
            t["step"] = e.value("step", "");
            t["try"] = e.value("try", 1);
            t["pct"] = 0;
            t["state"] = "working";
            t["step_started"] = nowMilliseconds();
            t.erase("rate");
        }
        if (kind == "progress") {
            t["pct"] = e.value("pct", 0);
            const double seconds = (nowMilliseconds() - t.value("step_started", nowMilliseconds())) / 1000.0;
            if (seconds > 0.2) t["rate"] = static_cast<int64_t>(e.value("bytes", 0.0) / seconds);
            t["state"] = "working";
            progress = true;
        }
        if (kind == "waiting") t["state"] = "waiting";
        if (kind == "done") {
            const json& r = e["result"];
            bool lost = false;
            for (const json& st : r.value("steps", json::array()))
                if (st.value("device_file_lost", false)) lost = true;
            t["state"] = lost ? "lost" : r.value("ok", false) ? "passed" : "failed";
            if (r.contains("error")) t["error"] = r["error"];
            if (r.contains("model")) t["model"] = r["model"];
        }
        tile = t;
    } else if (!j.contains("summary")) {
        // A result the run made itself (a worker that ended without one).
        port = j.value("port", "");
        json& t = tiles_[port];
        if (t.is_null()) t = {{"port", port}, {"short", shortCradleName(labels_, portIdentity(port))}};
        t["shown"] = j.value("name", port);
        bool lost = false;
        for (const json& st : j.value("steps", json::array()))
            if (st.value("device_file_lost", false)) lost = true;
        if (t.value("state", "") != "passed") {
            t["state"] = lost ? "lost" : j.value("ok", false) ? "passed" : "failed";
            if (j.contains("error")) t["error"] = j["error"];
        }
        tile = t;
    }
    if (!port.empty()) {
        json shown = tile;
        shown.erase("step_started");
        hub_.publish("tile", "tile:" + port, shown, progress);
    }
}

// ---- the history -------------------------------------------------------------

json UiServer::historyStateJson() const {
    const HistorySettings& h = options_.history;
    if (h.off) return {{"on", false}};
    std::string where = h.location;
    if (where.empty()) where = defaultHistoryFile().string();
    return {{"on", true}, {"where", where}};
}

int UiServer::readHistory(const httplib::Request& req, std::vector<HistoryRecord>& records, json& error) const {
    if (options_.history.off) {
        error = errorBody("no history is kept: scanlink ui was started with --no-history");
        return 409;
    }
    // The filters as `scanlink history` takes them, each read by its parser.
    HistoryQuery q;
    q.location = options_.history.location;
    q.since = req.get_param_value("since");
    q.until = req.get_param_value("until");
    q.port = req.get_param_value("port");
    q.model = req.get_param_value("model");
    q.file = req.get_param_value("file");
    q.sha256 = req.get_param_value("sha256");
    const std::string failed = req.get_param_value("failed");
    if (failed != "" && failed != "0" && failed != "1") {
        error = errorBody("cannot read failed=" + failed + ": give 1 (failed operations only) or 0");
        return 400;
    }
    q.failed = failed == "1";
    const std::string limit = req.get_param_value("limit");
    HistoryFilter filter;
    try {
        if (!limit.empty()) {
            const size_t digits = limit.front() == '-' ? 1 : 0;
            if (limit.size() == digits || limit.size() > 9 + digits ||
                !std::all_of(limit.begin() + static_cast<std::ptrdiff_t>(digits), limit.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                throw std::invalid_argument("--limit " + limit);
            q.limit = std::stoi(limit);
        }
        filter = historyFilter(q, nowMilliseconds());
    } catch (const std::invalid_argument& e) {
        error = errorBody(historyFilterError(e.what()));
        return 400;
    }
    try {
        if (const auto store = openHistoryForReading(q.location)) records = store->query(filter);
    } catch (const HistoryError& e) {
        error = errorBody(e.what());
        return 500;
    }
    return 200;
}

// ---- HTTP --------------------------------------------------------------------

void UiServer::routes(httplib::Server& server) {
    // Each open page holds one thread for its live updates; the rest serve
    // requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_payload_max_length(largestUpload() + 4096);
    server.set_read_timeout(30, 0);
    server.set_write_timeout(30, 0);
    server.set_keep_alive_timeout(5);
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        sendJson(res, errorBody(what), 500);
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        ui::RequestFacts facts;
        facts.method = req.method;
        facts.host = req.get_header_value("Host");
        facts.origin = req.get_header_value("Origin");
        facts.cookie = req.get_header_value("Cookie");
        facts.queryToken = req.get_param_value("token");
        facts.pageHeader = req.has_header(std::string(ui::kPageHeader).c_str());
        const ui::Verdict verdict = ui::check(facts, policy_, token_);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        if (verdict.status != 200) {
            sendJson(res, errorBody(verdict.why), verdict.status);
            return httplib::Server::HandlerResponse::Handled;
        }
        // The token from the address goes into the cookie, and out of the
        // address (and so out of the browser's history).
        if (req.method == "GET" && !facts.queryToken.empty() && req.path.rfind("/api/", 0) != 0) {
            res.set_header("Set-Cookie", std::string(ui::kSessionCookie) + "=" + token_ +
                                             "; HttpOnly; SameSite=Strict; Path=/");
            res.set_redirect(req.path, 303);
            return httplib::Server::HandlerResponse::Handled;
        }
        // A station locked to its job shows the Station page only: the
        // other pages' interfaces refuse as well.
        if ((req.path.rfind("/api/scanner/", 0) == 0 || req.path.rfind("/api/history", 0) == 0) && locked()) {
            sendJson(res, errorBody("this station is locked to its job"), 403);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The pages.
    size_t count = 0;
    const ui::EmbeddedFile* files = ui::embeddedFiles(count);
    for (size_t i = 0; i < count; ++i) {
        const ui::EmbeddedFile& f = files[i];
        const std::string name = f.name;
        const char* type = name.ends_with(".html") ? "text/html; charset=utf-8"
                           : name.ends_with(".css") ? "text/css; charset=utf-8"
                           : name.ends_with(".js")  ? "text/javascript; charset=utf-8"
                           : name.ends_with(".png") ? "image/png"
                                                    : "application/octet-stream";
        auto handler = [f, type](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                           "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
            res.set_header("X-Frame-Options", "DENY");
            res.set_content(reinterpret_cast<const char*>(f.bytes), f.size, type);
        };
        server.Get("/" + name, handler);
        if (name == "index.html") server.Get("/", handler);
    }

    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        json jobs = json::array();
        for (const json& j : jobsJson()) jobs.push_back(j["name"]);
        json withClock = json::array();
        for (const m::Model& model : m::kModels)
            if (model.hasClock) withClock.push_back(std::string(model.name));
        sendJson(res, {{"version", SCAN_VERSION},
                       {"locked", locked()},
                       {"jobs", jobs},
                       {"ports_filter", options_.ports},
                       {"listen", listenText_},
                       {"retries", kDefaultRetries},
                       {"has_clock", withClock},
                       {"history", historyStateJson()},
                       {"models", modelNames()}});
    });

    server.Get("/api/ports", [this](const httplib::Request&, httplib::Response& res) {
        publishPorts(false);
        std::lock_guard lock(portsMutex_);
        sendJson(res, {{"ports", lastPorts_}});
    });

    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        // A page that comes sees the ports as they are now.
        publishPorts(false);
        res.set_header("Cache-Control", "no-store");
        auto cursor = std::make_shared<ui::EventHub::Cursor>();
        res.set_chunked_content_provider("text/event-stream", [this, cursor](size_t, httplib::DataSink& sink) {
            const std::optional<std::string> text = hub_.next(*cursor, 15s);
            if (!text) {
                sink.done();
                return true;
            }
            return sink.write(text->data(), text->size());
        });
    });

    // ---- Scanner page ----
    auto bodyJson = [](const httplib::Request& req) {
        json j = json::parse(req.body, nullptr, false);
        return j.is_object() ? j : json::object();
    };
    auto portOf = [this](const std::string& port, std::string& why) -> bool {
        if (port.empty()) {
            why = "no port chosen";
            return false;
        }
        if (!options_.ports.empty()) {
            const auto offered = expandPorts(options_.ports);
            if (std::find(offered.begin(), offered.end(), port) == offered.end()) {
                why = "not a port of this station: " + port;
                return false;
            }
        }
        if (!portExists(port)) {
            why = "no such serial port: " + port;
            return false;
        }
        return true;
    };
    auto busy = [this](const std::string& port) {
        std::lock_guard lock(opsMutex_);
        return busyPorts_.contains(port);
    };
    auto quick = [this, bodyJson, portOf, busy](std::vector<std::string> command) {
        return [this, bodyJson, portOf, busy, command](const httplib::Request& req, httplib::Response& res) {
            const json body = bodyJson(req);
            const std::string port = body.value("port", "");
            std::string why;
            if (!portOf(port, why)) return sendJson(res, errorBody(why), 400);
            if (busy(port)) return sendJson(res, errorBody("the port is busy with another operation"), 409);
            std::vector<std::string> args = commonArgs(port);
            args.insert(args.end(), command.begin(), command.end());
            json report = runCommand(args, 60s);
            // Each row with its device file name, as the scanner calls it.
            if (report.contains("files") && report["files"].is_array())
                for (json& row : report["files"])
                    if (row.is_object() && row.contains("name") && row.contains("ext"))
                        row["device_file"] = row.value("name", "") + "." + row.value("ext", "");
            if (command.front() == "clock") {
                const std::time_t now = std::time(nullptr);
                report["pc_time"] = isoTime(now);
                if (report.contains("clock") && report["clock"].is_number())
                    report["device_time"] = isoTime(static_cast<std::time_t>(report["clock"].get<uint32_t>()));
            }
            sendJson(res, report);
        };
    };
    server.Post("/api/scanner/detect", quick({"detect"}));
    server.Post("/api/scanner/files", quick({"files", "--held"}));
    server.Post("/api/scanner/clock", quick({"clock", "get"}));
    server.Post("/api/scanner/clock/set", quick({"clock", "set", "now"}));

    auto transfer = [this, portOf](const std::string& kind) {
        return [this, portOf, kind](const httplib::Request& req, httplib::Response& res) {
            const std::string port = req.get_param_value("port");
            std::string why;
            if (!portOf(port, why)) return sendJson(res, errorBody(why), 400);
            int index = -1;
            std::string text = req.get_param_value("index");
            if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
                const json body = json::parse(req.body, nullptr, false);
                if (body.is_object()) {
                    if (body.contains("index") && body["index"].is_number_integer()) text = std::to_string(body["index"].get<int>());
                }
            }
            if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return sendJson(res, errorBody("no file index"), 400);
            index = std::stoi(text);
            if ((kind == "write" || kind == "verify") && req.body.empty())
                return sendJson(res, errorBody("no file was sent"), 400);
            const int id = startOp(kind, port, index, req.body, req.get_param_value("name"));
            if (id < 0) return sendJson(res, errorBody(stopping_ ? "the server is stopping" : "the port is busy with another operation"), 409);
            if (id == 0) return sendJson(res, errorBody("the file could not be kept for sending"), 500);
            sendJson(res, {{"op", id}}, 202);
        };
    };
    server.Post("/api/scanner/write", transfer("write"));
    server.Post("/api/scanner/verify", transfer("verify"));
    server.Post("/api/scanner/read", [this, bodyJson, portOf](const httplib::Request& req, httplib::Response& res) {
        const json body = bodyJson(req);
        const std::string port = body.value("port", req.get_param_value("port"));
        std::string why;
        if (!portOf(port, why)) return sendJson(res, errorBody(why), 400);
        if (!body.contains("index") || !body["index"].is_number_integer()) return sendJson(res, errorBody("no file index"), 400);
        const int id = startOp("read", port, body["index"].get<int>(), {});
        if (id < 0) return sendJson(res, errorBody("the port is busy with another operation"), 409);
        sendJson(res, {{"op", id}}, 202);
    });
    server.Post("/api/scanner/delete", [this, bodyJson, portOf](const httplib::Request& req, httplib::Response& res) {
        const json body = bodyJson(req);
        const std::string port = body.value("port", "");
        std::string why;
        if (!portOf(port, why)) return sendJson(res, errorBody(why), 400);
        if (!body.contains("index") || !body["index"].is_number_integer()) return sendJson(res, errorBody("no file index"), 400);
        const int id = startOp("delete", port, body["index"].get<int>(), {});
        if (id < 0) return sendJson(res, errorBody("the port is busy with another operation"), 409);
        sendJson(res, {{"op", id}}, 202);
    });
    server.Get(R"(/api/download/(\d{1,9}))", [this](const httplib::Request& req, httplib::Response& res) {
        const int id = std::stoi(req.matches[1]);
        // Served once: the file is taken from its read here, and removed
        // once its bytes are in the answer.
        fs::path file;
        std::string name;
        {
            std::lock_guard lock(opsMutex_);
            const auto it = ops_.find(id);
            if (it != ops_.end() && it->second->kind == "read" && it->second->finished && !it->second->downloadName.empty()) {
                file = std::exchange(it->second->download, {});
                name = it->second->downloadName;
            }
        }
        if (file.empty()) return sendJson(res, errorBody("no such read"), 404);
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool read = in.is_open() && (in.good() || in.eof());
        in.close();
        std::error_code ec;
        fs::remove(file, ec);
        if (!read) return sendJson(res, errorBody("the read file is gone"), 410);
        // The device's file name: letters, digits and a dot only.
        name.erase(std::remove_if(name.begin(), name.end(),
                                  [](char c) { return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'); }),
                   name.end());
        if (name.empty()) name = "scanner-file.bin";
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(bytes), "application/octet-stream");
    });

    // ---- History page ----
    server.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        std::vector<HistoryRecord> records;
        json error;
        const int status = readHistory(req, records, error);
        if (status != 200) return sendJson(res, error, status);
        sendJson(res, historyReport(records));
    });
    server.Get(R"(/api/history\.csv)", [this](const httplib::Request& req, httplib::Response& res) {
        std::vector<HistoryRecord> records;
        json error;
        const int status = readHistory(req, records, error);
        if (status != 200) return sendJson(res, error, status);
        res.set_header("Content-Disposition", "attachment; filename=\"history.csv\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content(historyCsv(records), "text/csv; charset=utf-8");
    });

    // ---- Station page ----
    server.Get("/api/jobs", [this](const httplib::Request&, httplib::Response& res) { sendJson(res, jobsJson()); });
    server.Post("/api/jobs/dry-run", [this, bodyJson](const httplib::Request& req, httplib::Response& res) {
        const json body = bodyJson(req);
        std::string why;
        const auto path = jobPath(body.value("job", lockedJob_.value_or("")), why);
        if (!path) return sendJson(res, errorBody(why), 400);
        std::vector<std::string> ports;
        if (body.contains("ports") && body["ports"].is_array())
            for (const json& p : body["ports"])
                if (p.is_string()) ports.push_back(p.get<std::string>());
        if (ports.empty()) ports = options_.ports;
        std::vector<std::string> args = commonArgs("");
        args.erase(args.begin(), args.begin() + 2);
        args.insert(args.end(), {"run", path->string(), "--dry-run"});
        if (!options_.labels.empty()) args.insert(args.end(), {"--labels", options_.labels});
        for (const std::string& p : ports) args.insert(args.end(), {"--port", p});
        json lines = json::array();
        std::mutex lock;
        std::string error;
        auto child = startChild(args, [&](const std::string& line) {
            json j = json::parse(line, nullptr, false);
            std::lock_guard guard(lock);
            if (j.is_object()) lines.push_back(std::move(j));
        }, error);
        if (!child) return sendJson(res, errorBody("cannot start the dry run: " + error), 500);
        if (!child->wait(120s)) {
            child->kill();
            return sendJson(res, errorBody("the dry run did not end in time"), 504);
        }
        std::lock_guard guard(lock);
        sendJson(res, {{"results", lines}});
    });
    server.Post("/api/station/start", [this, bodyJson](const httplib::Request& req, httplib::Response& res) {
        if (stopping_) return sendJson(res, errorBody("the server is stopping"), 409);
        int status = 200;
        const json answer = startRun(bodyJson(req), status);
        sendJson(res, answer, status);
    });
    server.Post("/api/station/stop", [this](const httplib::Request&, httplib::Response& res) {
        stopRun();
        std::lock_guard lock(runMutex_);
        sendJson(res, {{"state", runState_}});
    });
    server.Get("/api/station/summary.jsonl", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(runMutex_);
        res.set_header("Content-Disposition", "attachment; filename=\"summary.jsonl\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content(summaryLines_, "application/jsonl");
    });
}

void UiServer::shutdown() {
    stopping_ = true;
    if (portEvents_) portEvents_->wake();  // the ports' watcher ends now, not at its next look
    stopRun();
}

int UiServer::run() {
    std::string address = "127.0.0.1";
    int port = 0;
    if (!options_.listen.empty() && !parseListen(options_.listen, address, port)) {
        std::cerr << "scanlink: --listen " << options_.listen << ": give ADDRESS:PORT (127.0.0.1:8080, [::1]:8080, 0.0.0.0:8080)\n";
        return 2;
    }
    if (!options_.jobs.empty()) {
        std::error_code ec;
        if (!fs::is_directory(pcPath(options_.jobs), ec)) {
            std::cerr << "scanlink: --jobs " << options_.jobs << ": no such folder\n";
            return 2;
        }
        const json jobs = jobsJson();
        if (jobs.size() == 1) lockedJob_ = jobs[0]["name"].get<std::string>();
    }
    if (!options_.labels.empty()) {
        // Read as a run reads it (the runs it starts read it too): a bad
        // file is refused before the server starts.
        try {
            labels_ = loadLabels(pcPath(options_.labels));
        } catch (const LabelsError& e) {
            std::cerr << "scanlink: " << e.what() << "\n";
            return 2;
        }
    }
    std::string error;
    scratch_ = makeOwnFolder("scanlink-ui-", error);
    if (scratch_.empty()) {
        std::cerr << "scanlink: " << error << "\n";
        return 1;
    }
    token_ = ui::newToken();

    httplib::Server server;
    httplib::Server server6;  // the IPv6 loopback, beside the IPv4 one
    routes(server);
    const int bound = port == 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "scanlink: cannot listen on " << (options_.listen.empty() ? address : options_.listen) << "\n";
        std::error_code ec;
        fs::remove_all(scratch_, ec);
        return 1;
    }
    // With the default address, ::1 as well where the system has it.
    bool both = options_.listen.empty();
    if (both) {
        routes(server6);
        both = server6.bind_to_port("::1", bound);
    }
    policy_.port = static_cast<uint16_t>(bound);
    policy_.anyAddress = address == "0.0.0.0" || address == "::";
    if (!isLoopback(address) && !policy_.anyAddress) policy_.listenAddress = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    if (policy_.anyAddress) {
        std::string name = stationName();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!name.empty()) policy_.ownNames = {name, name + ".local"};
    }
    const std::string shownAddress = policy_.anyAddress || address == "localhost" ? "127.0.0.1"
                                     : address.find(':') != std::string::npos   ? "[" + address + "]"
                                                                                 : address;
    listenText_ = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(bound);
    const std::string url = "http://" + shownAddress + ":" + std::to_string(bound) + "/?token=" + token_;

    catchInterrupts();
    std::string noEvents;
    portEvents_ = openPortEvents(noEvents);
    publishPorts(true);
    hub_.publish("run", "run", {{"state", "idle"}});
    std::thread portsThread([this] { watchPorts(); });
    std::thread listener([&server] { server.listen_after_bind(); });
    std::thread listener6;
    if (both) listener6 = std::thread([&server6] { server6.listen_after_bind(); });
    // A stop before a listener runs would not reach it: the address is
    // printed (and Ctrl-C taken) once both run.
    const auto readyBy = Clock::now() + 10s;
    while ((!server.is_running() || (both && !server6.is_running())) && Clock::now() < readyBy)
        std::this_thread::sleep_for(1ms);

    std::cout << "scanlink ui: " << url << std::endl;
    if (policy_.anyAddress)
        std::cout << "scanlink ui: listening on every address of this machine (" << listenText_
                  << "); every page still needs the session token above" << std::endl;
    if (locked()) std::cout << "scanlink ui: the station runs " << *lockedJob_ << " only" << std::endl;
    if (!options_.noBrowser) {
        std::string why;
        if (!ui::openBrowser(url, why)) std::cerr << "scanlink: " << why << "; open the address above yourself\n";
    }
    std::cout << "scanlink ui: Ctrl-C ends it" << std::endl;

    // Until Ctrl-C. The first lets the transfers in progress finish (a run
    // is stopped as its first Ctrl-C stops it); a second stops them at once.
    // Idle, this thread sleeps until a Ctrl-C; once stopping, it looks five
    // times a second whether the work has ended.
    int seen = 0;
    while (true) {
        const int now = waitForInterruption(seen, seen == 0 ? std::chrono::milliseconds(3600000) : 200ms);
        if (now > seen) {
            seen = now;
            if (seen == 1) {
                std::cerr << "scanlink ui: stopping: the transfers in progress finish (Ctrl-C again stops them at once)\n";
                shutdown();
            } else {
                std::cerr << "scanlink ui: stopping at once\n";
                stopRun();
                std::lock_guard lock(opsMutex_);
                for (auto& [id, op] : ops_)
                    if (!op->finished && op->child) op->child->kill();
            }
        }
        bool idle = false;
        if (seen > 0) {
            std::lock_guard lock(opsMutex_);
            std::lock_guard runLock(runMutex_);
            idle = busyPorts_.empty() && !run_;
        }
        if (idle) break;
    }
    hub_.close();
    server.stop();
    if (both) server6.stop();
    listener.join();
    if (listener6.joinable()) listener6.join();
    portsThread.join();
    {
        std::map<int, std::thread> threads;
        {
            std::lock_guard lock(opsMutex_);
            threads.swap(opThreads_);
        }
        for (auto& [id, t] : threads) t.join();
    }
    if (runThread_.joinable()) runThread_.join();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    int lostFiles = 0;
    for (const auto& [tilePort, tile] : tiles_)
        if (tile.value("state", "") == "lost") ++lostFiles;
    if (lostFiles > 0) std::cerr << "scanlink ui: " << lostFiles << " scanner(s) left without their files by the stop\n";
    return seen > 1 ? 130 : 0;
}

}  // namespace

int cmdUi(const UiOptions& options) {
    try {
        UiServer server(options);
        return server.run();
    } catch (const std::exception& e) {
        std::cerr << "scanlink: ui: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace scanlink
