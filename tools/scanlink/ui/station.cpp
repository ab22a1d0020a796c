#include "ui/station.hpp"

#include <httplib.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/child_flags.hpp"
#include "history/record.hpp"
#include "ports/patterns.hpp"
#include "run/settings.hpp"
#include "ui/collected_zip.hpp"
#include "ui/replies.hpp"

namespace scanlink::ui {

using nlohmann::json;
using namespace std::chrono_literals;

Station::Station(EventHub& hub, BusyPorts& busy, Metrics& metrics, ChildArgs args, OfferedPorts offered, JobsFolder jobs,
                 TileBook::ShortName shortName)
    : hub_(hub),
      busy_(busy),
      metrics_(metrics),
      args_(std::move(args)),
      offered_(std::move(offered)),
      jobs_(std::move(jobs)),
      shortName_(std::move(shortName)),
      tiles_(shortName_) {}

Station::~Station() { join(); }

std::optional<std::string> Station::wrongRequest(const json& request) {
    return wrongField(request, {{"job", FieldKind::String},
                                {"ports", FieldKind::StringList},
                                {"watch", FieldKind::Boolean},
                                {"retries", FieldKind::Integer}});
}

std::vector<std::string> Station::requestedPorts(const json& request, bool keepEmpty) const {
    std::vector<std::string> ports;
    if (request.contains("ports") && request["ports"].is_array())
        for (const json& p : request["ports"])
            if (p.is_string() && (keepEmpty || !p.get<std::string>().empty())) ports.push_back(p.get<std::string>());
    if (ports.empty()) ports = offered_.given;
    return ports;
}

void Station::publishLocked(const json& extra) {
    json state = {{"state", state_}, {"job", job_}, {"watch", watch_}};
    state.update(extra);
    hub_.publish("run", "run", state);
}

json Station::start(const json& request, int& status) {
    status = 400;
    if (const auto wrong = wrongRequest(request)) return errorBody(*wrong);
    std::string why;
    const auto path = jobs_.path(request.value("job", jobs_.locked.value_or("")), why);
    if (!path) return errorBody(why);
    const std::vector<std::string> ports = requestedPorts(request, false);
    const bool watch = request.value("watch", false);
    const int retries = request.value("retries", kDefaultRetries);
    if (retries < 0 || retries > kMaxRetries) return errorBody("retries must be from 0 to " + std::to_string(kMaxRetries));
    if (ports.empty() && !watch) return errorBody("no port: choose the ports, or watch for scanners");
    if (const auto refused = offered_.refusal(expandPorts(ports))) return errorBody(*refused);
    status = 409;
    // The last run's thread ends once its run has (outside the lock, which
    // its last lines take).
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        if (run_) return errorBody("a run is going on");
        previous.swap(thread_);
    }
    if (previous.joinable()) previous.join();
    // Every port the run may take, those a watch finds later too.
    const auto held = busy_.takeStation(AllowedPorts{ports}, why);
    if (!held) return errorBody(why);
    std::vector<std::string> options = {"--retries", std::to_string(retries), child::kEvents, child::kStopOnInput};
    const std::vector<std::string> only = offered_.runFlags();
    options.insert(options.end(), only.begin(), only.end());
    std::vector<std::string> args = args_.run(*path, options, ports);
    if (watch) args.push_back("--watch");
    return launch(args, path->filename().string(), watch, StationHold(busy_, *held), status);
}

json Station::launch(const std::vector<std::string>& args, const std::string& job, bool watch, StationHold hold,
                     int& status) {
    std::lock_guard lock(mutex_);
    if (run_ || thread_.joinable()) return errorBody("a run is going on");
    for (const std::string& port : tiles_.ports()) hub_.forget("tile:" + port);
    tiles_ = TileBook(shortName_);
    job_ = job;
    watch_ = watch;
    stops_ = 0;
    std::string error;
    run_ = startChild(args, [this](const std::string& line) { onLine(line); }, error);
    if (!run_) {
        status = 500;
        return errorBody("cannot start the run: " + error);
    }
    hold_ = std::move(hold);
    state_ = "running";
    publishLocked();
    thread_ = std::thread([this] { await(); });
    status = 200;
    return {{"ok", true}};
}

void Station::await() {
    // A watch runs until it is stopped; a run ends with its ports. The
    // run's own time-outs end every step; this bound is for a run that
    // hangs all the same.
    std::optional<int> code;
    while (!code) {
        code = run_->wait(std::chrono::milliseconds(1000));
        if (!code && stopping_) {
            bool stopped = false;
            {
                std::lock_guard lock(mutex_);
                stopped = stops_ > 0;
            }
            if (!stopped) stop();
        }
    }
    std::unique_ptr<LineChild> ended;  // ends after the lock, which its last lines take
    std::lock_guard lock(mutex_);
    state_ = "ended";
    hold_.release();
    json end = {{"summary", tiles_.results()}, {"exit_code", *code}};
    addCollected(end, tiles_.summaryLines());
    publishLocked(end);
    ended.swap(run_);
}

void Station::stop() {
    std::lock_guard lock(mutex_);
    if (!run_ || stops_ >= 2) return;
    ++stops_;
    run_->writeInput("x");
    state_ = stops_ == 1 ? "stopping" : "stopping_now";
    publishLocked();
}

void Station::shutdown() {
    stopping_ = true;
    stop();
}

bool Station::running() {
    std::lock_guard lock(mutex_);
    return run_ != nullptr;
}

void Station::join() {
    std::thread last;
    {
        std::lock_guard lock(mutex_);
        last.swap(thread_);
    }
    if (last.joinable()) last.join();
}

int Station::lostCount() {
    std::lock_guard lock(mutex_);
    return tiles_.lostCount();
}

void Station::onLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    metrics_.takeRunLine(line);
    if (const auto update = tiles_.take(line, nowMilliseconds()))
        hub_.publish("tile", "tile:" + update->port, update->tile, update->progress);
}

json Station::dryRun(const json& request, int& status) {
    status = 400;
    if (const auto wrong = wrongRequest(request)) return errorBody(*wrong);
    std::string why;
    const auto path = jobs_.path(request.value("job", jobs_.locked.value_or("")), why);
    if (!path) return errorBody(why);
    const std::vector<std::string> ports = requestedPorts(request, true);
    std::vector<std::string> named;  // an empty name is the run's to refuse
    for (const std::string& p : expandPorts(ports))
        if (!p.empty()) named.push_back(p);
    if (const auto refused = offered_.refusal(named)) return errorBody(*refused);
    // It links with the scanners as a run does: it holds their ports.
    status = 409;
    const auto held = busy_.takeStation(AllowedPorts{ports}, why);
    if (!held) return errorBody(why);
    const StationHold hold(busy_, *held);
    std::vector<std::string> options = {"--dry-run"};
    const std::vector<std::string> only = offered_.runFlags();
    options.insert(options.end(), only.begin(), only.end());
    json lines = json::array();
    std::mutex lock;
    std::string error;
    auto child = startChild(args_.run(*path, options, ports), [&](const std::string& line) {
        json j = json::parse(line, nullptr, false);
        std::lock_guard guard(lock);
        if (j.is_object()) lines.push_back(std::move(j));
    }, error);
    status = 500;
    if (!child) return errorBody("cannot start the dry run: " + error);
    status = 504;
    if (!child->wait(120s)) {
        child->kill();
        return errorBody("the dry run did not end in time");
    }
    status = 200;
    std::lock_guard guard(lock);
    return {{"results", lines}};
}

void Station::addRoutes(httplib::Server& server) {
    server.Get("/api/jobs", [this](const httplib::Request&, httplib::Response& res) { sendJson(res, jobs_.list()); });
    server.Post("/api/jobs/dry-run", [this](const httplib::Request& req, httplib::Response& res) {
        int status = 200;
        const json answer = dryRun(bodyJson(req), status);
        sendJson(res, answer, status);
    });
    server.Post("/api/station/start", [this](const httplib::Request& req, httplib::Response& res) {
        if (stopping_) return sendJson(res, errorBody("the server is stopping"), 409);
        int status = 200;
        const json answer = start(bodyJson(req), status);
        sendJson(res, answer, status);
    });
    server.Post("/api/station/stop", [this](const httplib::Request&, httplib::Response& res) {
        stop();
        std::lock_guard lock(mutex_);
        sendJson(res, {{"state", state_}});
    });
    server.Get("/api/station/summary.jsonl", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        res.set_header("Content-Disposition", "attachment; filename=\"summary.jsonl\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content(tiles_.summaryLines(), "application/jsonl");
    });
    addCollectedRoute(server);
}

// ---- The collected files ------------------------------------------------------------

void Station::addCollected(json& end, const std::string& summaryLines) {
    const json collected = summaryCollected(summaryLines);
    if (collected.is_array() && !collected.empty()) end["collected"] = collected;
}

void Station::addCollectedRoute(httplib::Server& server) {
    // A POST, as a read's download: no link or image of another page takes it.
    server.Get("/api/station/collected.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "POST");
        sendJson(res, errorBody("the collected files are taken with a POST"), 405);
    });
    server.Post("/api/station/collected.zip", [this](const httplib::Request&, httplib::Response& res) {
        std::string lines;
        {
            std::lock_guard lock(mutex_);
            if (run_) return sendJson(res, errorBody("a run is going on: its collected files come when it ends"), 409);
            lines = tiles_.summaryLines();
        }
        answerCollectedZip(lines, jobs_.folder, res);
    });
}

}  // namespace scanlink::ui
