// The Scanner page's work on one scanner at a time per port: its quick
// commands (detect, files, clock), which answer at once, and its
// operations (write, verify, read, delete), which run in the background
// as commands of their own and publish their progress and end as `op`
// events. Owns the operations, their threads, the ports they keep busy and
// the scratch folder of their uploads and reads.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/busy_ports.hpp"
#include "ui/hub.hpp"
#include "ui/line_child.hpp"
#include "ui/metrics.hpp"
#include "ui/views.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace scanlink::ui {

class ScannerOps {
public:
    // The finished operations kept for new pages (and their read files):
    // the last ones, none older than an hour.
    static constexpr size_t kKept = 16;
    static constexpr std::chrono::hours kKeptFor{1};

    // `scratch`: a folder of the server's own, removed with this object.
    ScannerOps(EventHub& hub, BusyPorts& busy, Metrics& metrics, ChildArgs args, OfferedPorts offered, std::filesystem::path scratch);
    ~ScannerOps();
    ScannerOps(const ScannerOps&) = delete;
    ScannerOps& operator=(const ScannerOps&) = delete;

    // POST /api/scanner/... and POST /api/download/ID (served once: a change).
    void addRoutes(httplib::Server& server);
    // Forgets the finished operations beyond kKept or kKeptFor, and joins
    // the threads of those that ended (called now and then).
    void tidy();
    // Starts no operation from now on.
    void shutdown() { stopping_ = true; }
    // Stops the operations in progress at once.
    void killAll();
    // Whether an operation is in progress.
    bool busy();
    // Waits for every operation's thread.
    void joinAll();

private:
    struct Op {
        std::string kind;
        std::string port;
        int index = -1;
        std::filesystem::path upload;
        std::filesystem::path download;
        std::string downloadName;
        std::unique_ptr<LineChild> child;
        nlohmann::json state;
        bool finished = false;
        std::chrono::steady_clock::time_point finishedAt;
    };

    // The routes' answers.
    void answerQuick(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& command);
    void answerTransfer(const httplib::Request& req, httplib::Response& res, const std::string& kind);
    void answerOnDevice(const httplib::Request& req, httplib::Response& res, const std::string& kind);
    void answerDownload(const httplib::Request& req, httplib::Response& res);
    // Whether `port` may be used, or the reason in `why`.
    bool usable(const std::string& port, std::string& why) const;
    // Why `holder` keeps a port from an operation, and its status.
    void sendBusy(httplib::Response& res, BusyPorts::Holder holder);
    // A quick command's answer.
    nlohmann::json quick(const std::string& port, const std::vector<std::string>& command);
    // Starts an operation in the background. Returns its number, -1 when
    // the port is busy with another operation (or the server stopping), -2
    // when the station holds it, 0 when the upload could not be kept.
    int start(const std::string& kind, const std::string& port, int index, const std::string& upload,
              const std::string& name = {});
    // The arguments of an operation, and the bytes it moves.
    std::vector<std::string> opArgs(int id, Op& op, const std::string& upload, const std::string& name, size_t& bytes);
    void run(int id, std::vector<std::string> args, std::chrono::milliseconds deadline);
    // Takes a line of an operation's output: its progress, or its report.
    void onLine(const std::shared_ptr<Op>& op, const std::string& key, const std::string& line, nlohmann::json& report);
    void finish(const std::shared_ptr<Op>& op, const std::string& key, const nlohmann::json& report, const std::string& error);
    void forgetOldLocked();  // mutex_ held
    void joinEnded();
    // The read file of a finished read, taken: served once.
    bool takeDownload(int id, std::filesystem::path& file, std::string& name);

    EventHub& hub_;
    BusyPorts& busy_;
    Metrics& metrics_;  // counts the operations that end
    const ChildArgs args_;
    const OfferedPorts offered_;
    const std::filesystem::path scratch_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::map<int, std::shared_ptr<Op>> ops_;
    std::map<int, std::thread> threads_;
    std::vector<int> endedThreads_;  // their work done: to join
    int nextId_ = 1;
};

}  // namespace scanlink::ui
