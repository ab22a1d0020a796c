/*
 * Runs both halves of a watch. In a worker, watchPort alternates between probing its port until a
 * scanner answers and running the job, sending each result through emit. In the parent,
 * PortWatcher::poll merges device events with a timed listing into the changes to act on.
 */
#include "run/watch.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "device/libs.hpp"
#include "device/session.hpp"
#include "sys/host.hpp"

namespace scanlink {

void watchPort(const RunSettings& settings, const std::string& port, const EventSink& emit,
               const std::function<bool()>& interrupted) {
    std::unique_ptr<Libraries> libs;
    try {
        libs = std::make_unique<Libraries>(programDir());
    } catch (const std::exception& e) {
        Result failed;
        failed.port = port;
        failed.error = e.what();
        emit(event::Done{failed});
        return;
    }
    auto answers = [&] { return !detectModel(*libs, port, settings.baud).empty(); };
    auto pause = [&] {
        // Ten sleeps of 50 ms make half a second between probes, split so that an interruption
        // ends the pause early.
        for (int i = 0; i < 10 && !interrupted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    while (!interrupted() && portExists(port)) {
        emit(event::Waiting{});
        while (!interrupted() && portExists(port) && !answers()) pause();
        // The wait also ends on an interruption or a vanished port; neither may reach the job.
        if (interrupted() || !portExists(port)) return;
        emit(event::Done{runJobOnPort(settings, port, emit, interrupted)});
        // The same scanner stays in its cradle: wait until it goes away.
        while (!interrupted() && portExists(port) && answers()) pause();
    }
}

PortWatcher::PortWatcher(std::function<std::vector<std::string>()> present, std::unique_ptr<PortEvents> events,
                         std::chrono::milliseconds listEvery)
    : present_(std::move(present)), events_(std::move(events)), listEvery_(listEvery) {}

PortWatcher::Changes PortWatcher::poll() {
    Changes changes;
    bool list = !listed_ || std::chrono::steady_clock::now() - lastList_ > listEvery_;
    if (events_) {
        for (const PortEvent& e : events_->take(0)) {
            // A fast replug can put its path in gone and its port in listed at once, so the caller
            // handles gone first.
            if (e.kind == PortEvent::Kind::Removed)
                changes.gone.push_back(e.path);
            else
                list = true;  // an added device, or events lost
        }
    }
    if (list) {
        listed_ = true;
        lastList_ = std::chrono::steady_clock::now();
        changes.listed = present_();
    }
    return changes;
}

}  // namespace scanlink
