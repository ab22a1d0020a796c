// The Station page's run: one `scanlink run --events --stop-on-input` at
// a time on the ports the page chose (or a watch for scanners), its lines
// turned into tiles, its stop (as Ctrl-C stops a run: first after the
// steps in progress, then at once) and its summary; and the jobs and dry
// runs the page shows before it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/busy_ports.hpp"
#include "ui/hub.hpp"
#include "ui/line_child.hpp"
#include "ui/metrics.hpp"
#include "ui/tiles.hpp"
#include "ui/views.hpp"

namespace httplib {
class Server;
}

namespace scanlink::ui {

class Station {
public:
    Station(EventHub& hub, BusyPorts& busy, Metrics& metrics, ChildArgs args, OfferedPorts offered, JobsFolder jobs,
            TileBook::ShortName shortName);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // GET /api/jobs, POST /api/jobs/dry-run, /api/station/start and stop,
    // GET /api/station/summary.jsonl, POST /api/station/collected.zip.
    void addRoutes(httplib::Server& server);
    // Starts no run from now on, and stops the one going on as a first
    // Ctrl-C stops it.
    void shutdown();
    // Asks the run to stop: the first time after its steps in progress,
    // the second at once.
    void stop();
    bool running();
    // Waits for the last run's end.
    void join();
    // The scanners that the last run left without their files.
    int lostCount();

private:
    // Starts a run as the page asks; the answer, and its status in `status`.
    nlohmann::json start(const nlohmann::json& request, int& status);
    // Starts the run `args` of `job` once none is going on; it holds its
    // ports by `hold` until it ends.
    nlohmann::json launch(const std::vector<std::string>& args, const std::string& job, bool watch, StationHold hold,
                          int& status);
    // Why a request's fields cannot be read (one not of its kind), or
    // nothing when they can.
    static std::optional<std::string> wrongRequest(const nlohmann::json& request);
    // The ports a request names (those given with a name, or every one
    // when `keepEmpty`); the server's own when it names none.
    std::vector<std::string> requestedPorts(const nlohmann::json& request, bool keepEmpty) const;
    nlohmann::json dryRun(const nlohmann::json& request, int& status);
    // Waits for the run to end, then publishes its end.
    void await();
    void onLine(const std::string& line);
    // The files the run collected, from its summary, into its end's `run`
    // event ("collected", when there are some).
    static void addCollected(nlohmann::json& end, const std::string& summaryLines);
    // POST /api/station/collected.zip: the last run's collected files.
    void addCollectedRoute(httplib::Server& server);
    void publishLocked(const nlohmann::json& extra = nlohmann::json::object());  // mutex_ held

    EventHub& hub_;
    BusyPorts& busy_;
    Metrics& metrics_;  // counts what the run's lines say
    const ChildArgs args_;
    const OfferedPorts offered_;
    const JobsFolder jobs_;
    const TileBook::ShortName shortName_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::unique_ptr<LineChild> run_;
    StationHold hold_;  // the run's ports, until it ends
    std::thread thread_;
    std::string job_;
    bool watch_ = false;
    int stops_ = 0;
    std::string state_ = "idle";
    TileBook tiles_;
};

}  // namespace scanlink::ui
