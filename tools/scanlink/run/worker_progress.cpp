#include "run/worker_progress.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace scanlink {

bool withProgress(const EventSink& emit, uint32_t bytes, const std::function<bool(int32_t* progress)>& transfer) {
    // The library stores the cell with relaxed atomic stores as it goes; a
    // report goes out every 200 ms while it changes.
    int32_t progress = 0;
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::thread reporter([&] {
        int32_t last = -1;
        std::unique_lock guard(lock);
        while (!wake.wait_for(guard, std::chrono::milliseconds(200), [&] { return done; })) {
            const int32_t pct = std::atomic_ref<int32_t>(progress).load(std::memory_order_relaxed);
            if (pct != last) emit(event::Progress{pct, bytes});
            last = pct;
        }
    });
    const bool ok = transfer(&progress);
    {
        std::lock_guard guard(lock);
        done = true;
    }
    wake.notify_one();
    reporter.join();
    return ok;
}

}  // namespace scanlink
