// scanlink run --watch: one port's share of a watch, in its worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ports/hotplug.hpp"
#include "run/worker.hpp"

namespace scanlink {

// Hot-plug: waits for a scanner to answer on `port`, runs the job, waits for
// it to go away and to answer again, and so on; ends when the port goes or
// on interruption. Each result goes out as a "done" event.
void watchPort(const RunSettings& settings, const std::string& port, const EventSink& emit,
               const std::function<bool()>& interrupted);

// The parent's side of a watch: which ports to start watching and which
// watches to end. The ports are listed every `listEvery` (half a second),
// which finds what no device event announces (a pseudo-terminal, a link),
// and each port's worker notices on its own that its port went. With the
// system's device events, the ports are also listed as soon as the kernel
// announces a terminal device, and a device that goes ends its port's
// watch even when it is back at once (a fast replug).
class PortWatcher {
public:
    // `present`: the ports the watch covers that are present now.
    // `events`: the device events, or null.
    PortWatcher(std::function<std::vector<std::string>()> present, std::unique_ptr<PortEvents> events,
                std::chrono::milliseconds listEvery = std::chrono::milliseconds(500));

    struct Changes {
        std::vector<std::string> listed;  // the ports present, when they were listed this time
        std::vector<std::string> gone;    // device paths that the system said went
    };
    // What to act on now; the first call lists the ports.
    Changes poll();
    // What the caller waits on before calling poll() again, beside its
    // other work (and at most a fraction of `listEvery`): the device events'
    // descriptor, or -1 without one.
    int eventDescriptor() const { return events_ ? events_->descriptor() : -1; }
    bool usesEvents() const { return events_ != nullptr; }

private:
    std::function<std::vector<std::string>()> present_;
    std::unique_ptr<PortEvents> events_;
    std::chrono::milliseconds listEvery_;
    bool listed_ = false;
    std::chrono::steady_clock::time_point lastList_;
};

}  // namespace scanlink
