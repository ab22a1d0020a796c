// Workers of a job run: one process per port (the libraries keep one
// process-wide port). POSIX forks this process; Windows starts this program
// again in its worker mode (`run JOB --port P --worker`). Each worker sends
// lines of text back; the caller reads them as they come. The parent counts
// its interruptions with catchInterrupts() (stop/interrupts.hpp) and passes
// each one on to its workers here; a worker takes them from its parent alone
// (catchWorkerInterrupts).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stop/interrupts.hpp"

namespace scanlink {

class WorkerPool {
public:
    using Send = std::function<void(const std::string& line)>;
    // The work of one worker: sends lines, returns when done.
    using Work = std::function<void(const Send& send)>;

    virtual ~WorkerPool() = default;
    // Starts worker `id`: `work` in a forked copy of this process, or, where
    // the system cannot fork, this program started with `selfArgs` (the
    // arguments after the program name of a command whose runAsWorker does
    // the same work). Must be called while this process runs no other thread.
    virtual void start(int id, Work work, const std::vector<std::string>& selfArgs) = 0;
    // Waits up to `ms` for lines; hands each whole line to onLine and each
    // worker that ended to onExit (after its last line). On POSIX the wait
    // also ends as soon as `alsoWaitFor` (a descriptor, or -1) is readable;
    // elsewhere it is left out.
    virtual void poll(int ms, const std::function<void(int id, const std::string& line)>& onLine,
                      const std::function<void(int id)>& onExit, int alsoWaitFor = -1) = 0;
    // Workers still running.
    virtual size_t running() const = 0;
    // Passes one interruption (Ctrl-C) on to every worker.
    virtual void interrupt() = 0;
    // Passes one interruption on to worker `id` alone (a watched port that
    // went away); nothing when it has ended.
    virtual void interrupt(int id) = 0;
};

std::unique_ptr<WorkerPool> makeWorkerPool();

// The worker mode of this program: runs `work` with its lines on standard
// output, one per line, and takes interruptions from standard input: the
// first byte (or its end: the parent went away) is the first interruption.
// The hard stop is a second byte on Windows, SIGTERM on POSIX (as for a
// forked worker). Returns the exit code.
int runAsWorker(const WorkerPool::Work& work);

}  // namespace scanlink
