/*
 * Passes events from publishers to pages as server-sent event text. Each event gets a rising
 * number and replaces the latest one under its key; unless held back as too frequent progress, it
 * also joins a bounded log. A reader's cursor holds the next number it wants: next() waits for it
 * and take() does not. A reader that is new or has fallen behind the log gets a snapshot of the
 * latest event per key instead. Closing the hub wakes the waiting readers and ends them.
 */
#include "ui/hub.hpp"

#include <algorithm>
#include <vector>

namespace scanlink::ui {

namespace {
constexpr size_t kLogEntries = 4096;
}

// Bytes that are not valid UTF-8 are replaced, where dump() would otherwise throw.
std::string sseText(const std::string& name, const nlohmann::json& data) {
    // JSON as dumped holds no line break, so one data line carries it.
    return "event: " + name + "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

void EventHub::publish(const std::string& name, const std::string& key, const nlohmann::json& data, bool progress) {
    if (append(name, key, data, progress)) changed();
}

bool EventHub::append(const std::string& name, const std::string& key, const nlohmann::json& data, bool progress) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    Entry entry{++seq_, sseText(name, data)};
    // Stored before the progress test, so a snapshot shows the newest state even when the event
    // itself is held back from the log.
    latest_[key] = entry;
    if (progress) {
        const auto last = lastSent_.find(key);
        if (last != lastSent_.end() && now - last->second < kProgressEvery) return false;
    }
    lastSent_[key] = now;
    log_.push_back(std::move(entry));
    if (log_.size() > kLogEntries) log_.pop_front();
    changed_.notify_all();
    return true;
}

void EventHub::changed() {
    // The callback is copied under the lock and called outside it, so it may call back into the
    // hub without a deadlock.
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        callback = onChange_;
    }
    if (callback) callback();
}

void EventHub::onChange(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(callback);
}

bool EventHub::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void EventHub::forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    latest_.erase(key);
    // Without a last sending time, the next progress event under this key goes out at once.
    lastSent_.erase(key);
}

std::string EventHub::snapshotLocked(Cursor& cursor) const {
    std::vector<const Entry*> entries;
    for (const auto& [key, entry] : latest_) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
    std::string text;
    for (const Entry* e : entries) text += e->text;
    // Counts past events held back from the log too, since the snapshot already includes their
    // state.
    cursor.next = seq_ + 1;
    return text;
}

// The caller holds the mutex. Held-back events leave gaps in the log: with 5, 6 and 9 in it, a
// cursor at 7 gets 9 and moves to 10, while one at 3 gets a snapshot.
std::string EventHub::pendingLocked(Cursor& cursor) const {
    if (log_.empty() || log_.back().seq < cursor.next) return {};
    if (cursor.next < log_.front().seq) return snapshotLocked(cursor);
    std::string text;
    for (const Entry& e : log_)
        if (e.seq >= cursor.next) text += e.text;
    cursor.next = log_.back().seq + 1;
    return text;
}

std::optional<std::string> EventHub::next(Cursor& cursor, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::nullopt;
    // A new page, or one that missed events the log no longer holds.
    if (cursor.next == 0 || (!log_.empty() && cursor.next < log_.front().seq && cursor.next <= seq_)) {
        std::string text = snapshotLocked(cursor);
        if (!text.empty()) return text;
    }
    // The condition is tested again on each wake, so a spurious one does not end the wait early.
    changed_.wait_for(lock, wait, [&] { return closed_ || (!log_.empty() && log_.back().seq >= cursor.next); });
    if (closed_) return std::nullopt;
    std::string text = pendingLocked(cursor);
    // A line that starts with a colon is a comment in an event stream: it keeps the connection in
    // use, and the page sees no event.
    if (text.empty()) return std::string(": still here\n\n");
    return text;
}

std::string EventHub::take(Cursor& cursor) {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    if (cursor.next == 0 || (!log_.empty() && cursor.next < log_.front().seq && cursor.next <= seq_)) {
        std::string text = snapshotLocked(cursor);
        if (!text.empty()) return text;
    }
    return pendingLocked(cursor);
}

void EventHub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Called after the lock is released, because changed() takes the same mutex.
    changed();
}

std::vector<int> finishedToForget(std::vector<FinishedOp> finished, size_t keep,
                                  std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration maxAge) {
    // The last to finish first (of two at once, the later operation).
    std::sort(finished.begin(), finished.end(),
              [](const FinishedOp& a, const FinishedOp& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; });
    std::vector<int> forget;
    // Either limit is enough. With keep 2, maxAge 15 s and operations 1, 2 and 3 finished 30, 10
    // and 20 s ago, the order is 2, 3, 1: 1 goes by rank, 3 by age, and 2 stays.
    for (size_t i = 0; i < finished.size(); ++i)
        if (i >= keep || now - finished[i].at >= maxAge) forget.push_back(finished[i].id);
    std::sort(forget.begin(), forget.end());
    return forget;
}

}  // namespace scanlink::ui
