// Workers of a job run: one process per port where the system can start
// one from this program (the libraries keep one process-wide port). Each
// worker sends lines of text back; the caller reads them as they come.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace scanlink {

class WorkerPool {
public:
    using Send = std::function<void(const std::string& line)>;
    // The work of one worker: sends lines, returns when done.
    using Work = std::function<void(const Send& send)>;

    virtual ~WorkerPool() = default;
    // Starts worker `id`. Must be called while this process runs no other
    // thread.
    virtual void start(int id, Work work) = 0;
    // Waits up to `ms` for lines; hands each whole line to onLine and each
    // worker that ended to onExit (after its last line).
    virtual void poll(int ms, const std::function<void(int id, const std::string& line)>& onLine,
                      const std::function<void(int id)>& onExit) = 0;
    // Workers still running.
    virtual size_t running() const = 0;
    // Passes one interruption (Ctrl-C) on to every worker.
    virtual void interrupt() = 0;
};

std::unique_ptr<WorkerPool> makeWorkerPool();

// Ctrl-C (and SIGTERM): counted from here on. interrupt() passes each one on
// to the workers: after the first a worker starts nothing more (the step in
// progress finishes: a download cut short leaves the scanner without the
// file), on the second it stops at once and removes the files it made.
// In a worker, interruptCount() is 1 once the first was passed on.
void catchInterrupts();
int interruptCount();

}  // namespace scanlink
