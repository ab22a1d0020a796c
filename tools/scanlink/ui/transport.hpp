// The transport of scanlink ui: what stands between the sockets and the
// routes. One thread (the front end) accepts the connections and reads
// each request with poll(), its headers within a deadline and a size, then
// its body (by Content-Length or chunked) within the upload limit, and
// hands only complete requests to a few workers, which run the routes
// (cpp-httplib's routing, on a stream of the buffered request) and give
// the answer back to the front end to send. The pages' live-update streams
// are held by the front end too: it writes the hub's events to each open
// stream, so no thread waits on a page. What arrives is bounded whatever
// it is: connections, streams, header and body bytes, and the time each
// phase may take.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/hub.hpp"
#include "ui/sockets.hpp"

namespace scanlink::ui {

struct TransportLimits {
    size_t connections = 128;         // open at once, the streams among them
    size_t streams = 64;              // the pages' live-update streams among those
    size_t headerBytes = 32 * 1024;   // a request's line and headers
    size_t bodyBytes = 1024 * 1024;   // a request's body, however it is framed
    std::chrono::milliseconds headerTime{5000};   // the whole header, from the connection or its first byte
    std::chrono::milliseconds bodyTime{30000};    // the whole body, from the end of the header
    std::chrono::milliseconds idleTime{5000};     // between the requests of one connection
    std::chrono::milliseconds writeTime{30000};   // an answer or a stream that does not move
    std::chrono::milliseconds drainTime{2000};    // what a refused request still sends is read and dropped
    std::chrono::milliseconds streamQuiet{15000}; // a stream with no event gets a comment line
    size_t streamBacklog = 256 * 1024;            // unsent bytes of a stream before it takes no more events
    size_t workers = 16;  // the routes that start a command wait for it
    size_t requestsPerConnection = 100;
};

// What the routes are registered on (httplib's Get, Post, ...), and what
// serves them.
class Transport : public httplib::Server {
public:
    Transport(EventHub& hub, TransportLimits limits);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Listens on `address` and `port` (0: a free one); the port bound, 0
    // with the reason in `why`. Before start().
    int listen(const std::string& address, int port, std::string& why);
    // The front end and the workers start serving.
    void start();
    // Closes every connection and stream and waits for the threads (a
    // route in progress ends first).
    void stop();

    // A route's answer as a live-update stream: its headers go out, then
    // the hub's events as they come (the front end holds the stream).
    void holdEvents(httplib::Response& res);

    const TransportLimits& limits() const { return limits_; }

private:
    struct Connection;
    struct Job {
        uint64_t id;
        std::string request;  // the request line, headers and body, framed by Content-Length
        std::string peer, local;
        int peerPort = 0, localPort = 0;
        bool closeAfter = false;
    };
    struct Done {
        uint64_t id;
        std::string answer;
        bool keepAlive = false;
        bool events = false;  // the answer's head: the connection becomes a live-update stream
    };
    enum class Step { More, Complete, Refused };
    using Clock = std::chrono::steady_clock;

    void frontEnd();
    void work();
    Done answer(Job& job);

    void acceptAll(net::Handle listener);
    Connection* oldestWaiting();
    void readFrom(Connection& c);
    Step parse(Connection& c);
    Step parseHead(Connection& c);
    Step parseBody(Connection& c);
    void dispatch(Connection& c);
    void refuse(Connection& c, int status, const std::string& why);
    void finished(Done done);
    void flush(Connection& c);
    void afterFlush(Connection& c);
    void feedStreams();
    void checkTimes();
    // Closes a connection at once; it leaves the list at the end of the turn.
    void kill(Connection& c);
    void sweep();
    int waitMs() const;

    EventHub& hub_;
    const TransportLimits limits_;
    std::vector<net::Handle> listeners_;
    net::Waker waker_;
    std::atomic<bool> stopping_{false};
    std::thread frontEnd_;
    std::vector<std::thread> workers_;

    // The front end's own (its thread alone).
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    uint64_t nextId_ = 1;
    size_t streamCount_ = 0;
    size_t deadCount_ = 0;
    Clock::time_point acceptPausedUntil_{};

    // Between the front end and the workers.
    std::mutex mutex_;
    std::condition_variable jobReady_;
    std::deque<Job> jobs_;
    std::vector<Done> done_;
};

}  // namespace scanlink::ui
