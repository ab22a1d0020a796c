// Windows has no fork: the workers run one after another in this process,
// each loading the libraries afresh, and their lines are handed on as if
// they had come from a worker process.
#include <csignal>
#include <deque>
#include <utility>

#include "pool.hpp"

namespace scanlink {

namespace {

volatile std::sig_atomic_t g_interrupts = 0;

void onInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    std::signal(SIGINT, onInterrupt);
}

class SequentialPool final : public WorkerPool {
public:
    void start(int id, Work work) override { queue_.emplace_back(id, std::move(work)); }

    void poll(int, const std::function<void(int, const std::string&)>& onLine,
              const std::function<void(int)>& onExit) override {
        if (queue_.empty()) return;
        auto [id, work] = std::move(queue_.front());
        queue_.pop_front();
        const int worker = id;
        work([&](const std::string& line) { onLine(worker, line); });
        onExit(worker);
    }

    size_t running() const override { return queue_.size(); }
    void interrupt() override {}

private:
    std::deque<std::pair<int, Work>> queue_;
};

}  // namespace

std::unique_ptr<WorkerPool> makeWorkerPool() { return std::make_unique<SequentialPool>(); }

void catchInterrupts() {
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
}

int interruptCount() { return g_interrupts; }

}  // namespace scanlink
