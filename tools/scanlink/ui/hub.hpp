// The live updates of scanlink ui: events published by the server's work
// (ports, a scanner's operation, a station's tiles, the run) and read by
// each open page as Server-Sent Events. A page that connects gets the
// latest event of every key first, then what follows; a page that falls
// too far behind gets the latest of every key again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace scanlink::ui {

class EventHub {
public:
    // How often a key's progress-only updates go out at most.
    static constexpr std::chrono::milliseconds kProgressEvery{250};

    // Publishes event `name` with `data`; `key` names what it updates (the
    // latest of each key is what a new page gets). A `progress` update is
    // kept as the latest but sent only when the key's last update went out
    // kProgressEvery or longer ago.
    void publish(const std::string& name, const std::string& key, const nlohmann::json& data, bool progress = false);
    // Forgets a key's latest event (a finished operation).
    void forget(const std::string& key);

    struct Cursor {
        uint64_t next = 0;  // 0: a new page
    };
    // The next events for a page as SSE text, waiting up to `wait` for one;
    // a comment line when none came (it keeps the connection alive); no
    // value once the hub is closed.
    std::optional<std::string> next(Cursor& cursor, std::chrono::milliseconds wait);
    // What next() gives, without waiting: the events the page has not had
    // (a snapshot for a new page or one too far behind); empty when there
    // are none, or once the hub is closed.
    std::string take(Cursor& cursor);
    bool closed() const;
    // Called (on the publisher's thread, outside the hub's lock) after each
    // event that goes out and when the hub closes: the transport that holds
    // the pages' streams wakes with it. Set before anything is published.
    void onChange(std::function<void()> callback);
    // Ends every page's stream.
    void close();

private:
    struct Entry {
        uint64_t seq;
        std::string text;
    };
    // Keeps the event; whether it goes out now.
    bool append(const std::string& name, const std::string& key, const nlohmann::json& data, bool progress);
    std::string snapshotLocked(Cursor& cursor) const;
    // The events after the cursor, or a snapshot; empty when none.
    std::string pendingLocked(Cursor& cursor) const;
    void changed();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t seq_ = 0;
    std::deque<Entry> log_;
    std::map<std::string, Entry> latest_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastSent_;
    bool closed_ = false;
    std::function<void()> onChange_;
};

// A finished operation of the Scanner page, as finishedToForget weighs it.
struct FinishedOp {
    int id = 0;
    std::chrono::steady_clock::time_point at;  // when it finished
};
// The finished operations a server forgets (their latest events, which
// every new page gets, and their files): all but the `keep` that finished
// last, and every one that finished `maxAge` or longer before `now`.
std::vector<int> finishedToForget(std::vector<FinishedOp> finished, size_t keep,
                                  std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration maxAge);

// One Server-Sent Event: "event: NAME\ndata: JSON\n\n".
std::string sseText(const std::string& name, const nlohmann::json& data);

}  // namespace scanlink::ui
