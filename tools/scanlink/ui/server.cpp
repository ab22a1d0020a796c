#include "ui/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ports/hotplug.hpp"
#include "ports/identity.hpp"
#include "ports/labels.hpp"
#include "run/settings.hpp"
#include "stop/interrupts.hpp"
#include "sys/host.hpp"
#include "ui/demo.hpp"
#include "ui/embedded_files.hpp"
#include "ui/history_api.hpp"
#include "ui/stats_api.hpp"
#include "ui/hub.hpp"
#include "ui/launcher.hpp"
#include "ui/leftovers.hpp"
#include "ui/line_child.hpp"
#include "ui/metrics.hpp"
#include "ui/replies.hpp"
#include "ui/scanner_ops.hpp"
#include "ui/security.hpp"
#include "ui/station.hpp"
#include "ui/token_file.hpp"
#include "ui/transport.hpp"
#include "ui/views.hpp"

namespace scanlink {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// What the server takes at most, whatever arrives (ui/transport.hpp): the
// pages' live updates are held by its front end, and its workers run only
// requests that have come whole.
ui::TransportLimits transportLimits() {
    ui::TransportLimits limits;
    limits.bodyBytes = ui::largestUpload() + 4096;
    return limits;
}

// An address as it stands in a URL: an IPv6 one in brackets.
std::string urlHost(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

class UiServer {
public:
    explicit UiServer(const UiOptions& options) : options_(options) {}
    int run();

private:
    // Reads the options; an exit code when they cannot be used.
    std::optional<int> prepare();
    // The Scanner page's operations (in `scratch`) and the Station.
    void makeObjects(std::filesystem::path scratch);
    // Listens on the address asked for (and on ::1 beside the loopback
    // address by default); the port bound, 0 when none could be.
    int bind(ui::Transport& server);
    // The answer to what throws.
    static void configure(httplib::Server& server);
    // Who may ask, checked before every route.
    void addGate(httplib::Server& server);
    // The pages; "/" hands the page the token of its address (the printed
    // one) or of the launcher's form.
    void addPages(httplib::Server& server);
    void addRoutes(ui::Transport& server);
    json stateJson() const;
    // Who may ask: the port bound and the names this server answers to;
    // the address to open.
    std::string setPolicy(int bound);
    // Prints the address; opens the browser through the launcher page.
    void announce(const std::string& url);

    void publishPorts(bool force);
    void watchPorts();
    // Until the work has ended after Ctrl-C: the number of Ctrl-Cs seen.
    int waitForStop();

    UiOptions options_;
    std::unique_ptr<ui::DemoRig> demo_;  // --demo; goes last, after everything that used its ports
    ui::ChildArgs childArgs_;
    ui::OfferedPorts offered_;
    Labels labels_;  // from --labels: the names of the ports and tiles
    ui::JobsFolder jobs_;
    ui::ListenAddress listen_{"127.0.0.1", 0};
    std::string token_;
    std::string metricsToken_;  // empty: no /metrics
    ui::HostPolicy policy_;
    std::string listenText_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<PortEvents> portEvents_;
    std::mutex portsMutex_;
    json lastPorts_;

    ui::Launcher launcher_;  // its page removed at the end
    ui::EventHub hub_;       // before the objects that publish to it
    ui::BusyPorts busy_;     // the ports both pages hold, before them too
    std::unique_ptr<ui::Metrics> metrics_;  // what they count, before them too
    std::unique_ptr<ui::ScannerOps> ops_;
    std::unique_ptr<ui::Station> station_;
};

// ---- ports -------------------------------------------------------------------

void UiServer::publishPorts(bool force) {
    json ports = ui::portsJson(offered_.present(), labels_);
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
        ops_->tidy();
        if (announced && !stopping_) publishPorts(false);
    }
}

// ---- HTTP --------------------------------------------------------------------

void UiServer::configure(httplib::Server& server) {
    server.set_payload_max_length(ui::largestUpload() + 4096);
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        ui::sendJson(res, ui::errorBody(what), 500);
    });
}

void UiServer::addGate(httplib::Server& server) {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        ui::RequestFacts facts;
        facts.method = req.method;
        facts.path = req.path;
        facts.host = req.get_header_value("Host");
        facts.origin = req.get_header_value("Origin");
        facts.authorization = req.get_header_value("Authorization");
        facts.queryToken = req.get_param_value("token");
        facts.pageHeader = req.has_header(std::string(ui::kPageHeader).c_str());
        // The metrics have a token of their own, and no page.
        const ui::Verdict verdict = !metricsToken_.empty() && req.path == ui::kMetricsPath
                                        ? ui::checkScrape(facts, policy_, metricsToken_)
                                        : ui::check(facts, policy_, token_);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        if (verdict.status == 401) res.set_header("WWW-Authenticate", "Bearer");
        if (verdict.status != 200) {
            ui::sendJson(res, ui::errorBody(verdict.why), verdict.status);
            return httplib::Server::HandlerResponse::Handled;
        }
        // A station locked to its job shows the Station page only: the
        // other pages' interfaces refuse as well.
        if ((req.path.rfind("/api/scanner/", 0) == 0 || req.path.rfind("/api/history", 0) == 0) && jobs_.locked) {
            ui::sendJson(res, ui::errorBody("this station is locked to its job"), 403);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

void UiServer::addPages(httplib::Server& server) {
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
        auto headers = [](httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                           "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
            res.set_header("X-Frame-Options", "DENY");
        };
        server.Get("/" + name, [f, type, headers](const httplib::Request&, httplib::Response& res) {
            headers(res);
            res.set_content(reinterpret_cast<const char*>(f.bytes), f.size, type);
        });
        if (name != "index.html") continue;
        // The gate has checked a token in the address; the launcher's form
        // is checked here (its body is read after the gate).
        auto page = [this, f, type, headers](const httplib::Request& req, httplib::Response& res) {
            const std::string token = req.get_param_value("token");
            if (req.method == "POST" && !ui::sameToken(token, token_))
                return ui::sendJson(res, ui::errorBody(std::string(ui::kNoSession)), 403);
            headers(res);
            const std::string_view html(reinterpret_cast<const char*>(f.bytes), f.size);
            res.set_content(token.empty() ? std::string(html) : ui::pageWithToken(html, token_), type);
        };
        server.Get("/", page);
        server.Post("/", page);
    }
}

json UiServer::stateJson() const {
    json jobs = json::array();
    for (const json& j : jobs_.list()) jobs.push_back(j["name"]);
    return {{"version", SCAN_VERSION},
            {"locked", jobs_.locked.has_value()},
            {"jobs", jobs},
            {"ports_filter", options_.ports},
            {"listen", listenText_},
            {"retries", kDefaultRetries},
            {"has_clock", ui::modelsWithClock()},
            {"history", ui::historyStateJson(options_.history)},
            // The name this station's records carry (--station, else the host's).
            {"station_name", options_.history.station.empty() ? stationName() : options_.history.station},
            {"models", ui::modelNames()},
            {"demo", demo_ ? demo_->stateJson() : json(nullptr)}};
}

void UiServer::addRoutes(ui::Transport& server) {
    configure(server);
    addGate(server);
    addPages(server);
    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) { ui::sendJson(res, stateJson()); });
    server.Get("/api/ports", [this](const httplib::Request&, httplib::Response& res) {
        publishPorts(false);
        std::lock_guard lock(portsMutex_);
        ui::sendJson(res, {{"ports", lastPorts_}});
    });
    server.Get("/api/events", [this, &server](const httplib::Request&, httplib::Response& res) {
        // A page that comes sees the ports as they are now.
        publishPorts(false);
        res.set_header("Cache-Control", "no-store");
        // Held by the transport's front end, which writes the hub's events
        // to every open page: no thread waits on one.
        server.holdEvents(res);
    });
    if (!metricsToken_.empty())
        server.Get(std::string(ui::kMetricsPath), [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(metrics_->render(), ui::kMetricsContentType);
        });
    ops_->addRoutes(server);
    ui::addHistoryRoutes(server, options_.history);
    ui::addStatsRoutes(server, options_.history, labels_);
    station_->addRoutes(server);
}

// ---- lifecycle ---------------------------------------------------------------

std::optional<int> UiServer::prepare() {
    if (options_.demo)
        if (const auto refused = ui::startDemo(demo_, options_.ports, options_.jobs)) return *refused;
    if (!options_.listen.empty()) {
        const auto listen = ui::parseListen(options_.listen);
        if (!listen) {
            std::cerr << "scanlink: --listen " << options_.listen << ": give ADDRESS:PORT (127.0.0.1:8080, [::1]:8080, 0.0.0.0:8080)\n";
            return 2;
        }
        listen_ = *listen;
    }
    jobs_.folder = options_.jobs;
    if (!options_.jobs.empty()) {
        std::error_code ec;
        if (!fs::is_directory(pcPath(options_.jobs), ec)) {
            std::cerr << "scanlink: --jobs " << options_.jobs << ": no such folder\n";
            return 2;
        }
        const json jobs = jobs_.list();
        if (jobs.size() == 1) jobs_.locked = jobs[0]["name"].get<std::string>();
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
    if (!options_.metricsTokenFile.empty()) {
        metricsToken_ = ui::metricsToken(options_.metricsTokenFile, error);
        if (metricsToken_.empty()) {
            std::cerr << "scanlink: " << error << "\n";
            return 2;
        }
    }
    token_ = ui::sessionToken(options_.tokenFile, error);
    if (token_.empty()) {
        std::cerr << "scanlink: " << error << "\n";
        return 1;
    }
    std::error_code tempError;
    ui::removeLeftScratchFolders(fs::temp_directory_path(tempError));  // those of servers that were killed
    fs::path scratch = ui::makeScratchFolder(error);  // uploads and reads on their way through
    if (scratch.empty()) {
        std::cerr << "scanlink: " << error << "\n";
        return 1;
    }
    makeObjects(std::move(scratch));
    return std::nullopt;
}

void UiServer::makeObjects(fs::path scratch) {
    childArgs_ = {options_.baud, options_.history, options_.labels};
    offered_.given = options_.ports;
    // A Scanner page operation's cradle, as a run names it in its results.
    metrics_ = std::make_unique<ui::Metrics>(SCAN_VERSION, [labels = labels_](const std::string& port) {
        const CradleName c = cradleName(labels, port);
        return !c.label.empty() ? c.label : c.identity.value("stable_name", std::string());
    });
    ops_ = std::make_unique<ui::ScannerOps>(hub_, busy_, *metrics_, childArgs_, offered_, std::move(scratch));
    station_ = std::make_unique<ui::Station>(hub_, busy_, *metrics_, childArgs_, offered_, jobs_,
                                             [labels = labels_](const std::string& port) {
                                                 return shortCradleName(labels, portIdentity(port));
                                             });
}

std::string UiServer::setPolicy(int bound) {
    const std::string& address = listen_.address;
    policy_.port = static_cast<uint16_t>(bound);
    policy_.anyAddress = address == "0.0.0.0" || address == "::";
    if (!ui::isLoopback(address) && !policy_.anyAddress) policy_.listenAddress = urlHost(address);
    if (policy_.anyAddress) {
        std::string name = stationName();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!name.empty()) policy_.ownNames = {name, name + ".local"};
    }
    const std::string shownAddress = policy_.anyAddress || address == "localhost" ? "127.0.0.1" : urlHost(address);
    listenText_ = urlHost(address) + ":" + std::to_string(bound);
    return "http://" + shownAddress + ":" + std::to_string(bound) + "/?token=" + token_;
}

void UiServer::announce(const std::string& url) {
    std::cout << "scanlink ui: " << ui::shownAddress(url, options_.tokenFile) << std::endl;
    if (policy_.anyAddress)
        std::cout << "scanlink ui: listening on every address of this machine (" << listenText_
                  << "); every page still needs the session token above" << std::endl;
    if (jobs_.locked) std::cout << "scanlink ui: the station runs " << *jobs_.locked << " only" << std::endl;
    if (!options_.noBrowser) {
        std::string why;
        if (!launcher_.open(url.substr(0, url.find('?')), token_, why))
            std::cerr << "scanlink: " << why << "; open the address above yourself\n";
    }
    std::cout << "scanlink ui: Ctrl-C ends it" << std::endl;
}

// The first Ctrl-C lets the transfers in progress finish (a run is stopped
// as its first Ctrl-C stops it); a second stops them at once. Idle, this
// thread sleeps until a Ctrl-C; once stopping, it looks five times a
// second whether the work has ended.
int UiServer::waitForStop() {
    int seen = 0;
    while (true) {
        const int now = waitForInterruption(seen, seen == 0 ? std::chrono::milliseconds(3600000) : 200ms);
        if (now > seen) {
            seen = now;
            if (seen == 1) {
                std::cerr << "scanlink ui: stopping: the transfers in progress finish (Ctrl-C again stops them at once)\n";
                stopping_ = true;
                if (portEvents_) portEvents_->wake();  // the ports' watcher ends now, not at its next look
                ops_->shutdown();
                station_->shutdown();
            } else {
                std::cerr << "scanlink ui: stopping at once\n";
                station_->stop();
                ops_->killAll();
            }
        }
        if (seen > 0 && !ops_->busy() && !station_->running()) return seen;
    }
}

int UiServer::bind(ui::Transport& server) {
    addRoutes(server);
    const std::string& address = listen_.address;
    std::string why;
    const int bound = server.listen(address, listen_.port, why);
    if (bound <= 0) {
        std::cerr << "scanlink: cannot listen on " << (options_.listen.empty() ? address : options_.listen) << "\n";
        return 0;
    }
    // With the default address, ::1 as well where the system has it.
    if (options_.listen.empty()) server.listen("::1", bound, why);
    return bound;
}

int UiServer::run() {
    if (const std::optional<int> refused = prepare()) return *refused;
    ui::Transport server(hub_, transportLimits());
    const int bound = bind(server);
    if (bound == 0) return 1;
    const std::string url = setPolicy(bound);

    catchInterrupts();
    std::string noEvents;
    portEvents_ = openPortEvents(noEvents);
    publishPorts(true);
    hub_.publish("run", "run", {{"state", "idle"}});
    std::thread portsThread([this] { watchPorts(); });
    server.start();
    announce(url);

    const int seen = waitForStop();
    hub_.close();
    server.stop();
    portsThread.join();
    ops_->joinAll();
    station_->join();
    if (const int lost = station_->lostCount(); lost > 0)
        std::cerr << "scanlink ui: " << lost << " scanner(s) left without their files by the stop\n";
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
