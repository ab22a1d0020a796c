// A program started as a child of this one, for a program that drives
// scanlink (one child per scanner command): its standard output is read
// line by line, its standard input is a pipe, its standard error is this
// process's own. Safe in a multi-threaded program: POSIX starts the child
// with posix_spawn (nothing of this process runs in the child), Windows
// lets the child inherit its three handles alone. The child runs in a
// process group of its own, so that a Ctrl-C in this process's terminal
// reaches it only as this process passes it on.
//
// One thread may read lines while others write, wait or kill. Destroying
// a ChildProcess kills a child that still runs and collects it: no zombie
// is left behind, and no handle.
//
// A `scanlink run` killed this way leaves its port workers to end by
// themselves, after the step in progress (they see their parent gone); to
// stop a run at once, start it with --stop-on-input and write two bytes.
// One implementation per platform: child_process_posix.cpp,
// child_process_win32.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanlink {

// The path of the running program (to start it again).
std::filesystem::path ownProgramPath();

class ChildProcess {
public:
    // Starts `program` with `args` (the arguments after the program's name,
    // each given to it exactly; on Windows in this program's byte form, see
    // pcPath). Throws std::runtime_error when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);
    // This program itself, started again with `args`.
    static std::unique_ptr<ChildProcess> startSelf(const std::vector<std::string>& args) {
        return start(ownProgramPath(), args);
    }

    virtual ~ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    enum class Read {
        Line,     // `line` holds the next line, without its line end ("\n" or "\r\n")
        Timeout,  // no whole line came within the time given
        End,      // the child closed its standard output and every line was read
    };
    // Waits up to `timeout` for the next line of the child's standard output.
    // A last line without a line end is given once the output ends. Lines
    // are read by one thread at a time.
    virtual Read readLine(std::string& line, std::chrono::milliseconds timeout) = 0;

    // Writes `bytes` to the child's standard input, waiting while the pipe
    // is full; false when the child no longer reads it (it ended or closed
    // it) or the input was closed. Never raises SIGPIPE.
    virtual bool write(std::string_view bytes) = 0;
    // Closes the child's standard input (the child reads its end).
    virtual void closeInput() = 0;

    // Waits up to `timeout` for the child to end: its exit code, or nullopt
    // while it still runs. A child ended by a signal gives 128 + the signal's
    // number. Once it ended, every later call gives the same code at once.
    virtual std::optional<int> wait(std::chrono::milliseconds timeout) = 0;
    // Ends the child at once (SIGKILL, TerminateProcess) and waits up to
    // 10 s for it to go (a process stuck in a driver's call can take that);
    // nothing when it had ended. Its exit code is then what wait gives
    // (137 on both systems).
    virtual void kill() = 0;

    // The child's process id.
    virtual long pid() const = 0;

protected:
    ChildProcess() = default;
};

// For the implementations: takes the next whole line out of `pending` (what
// was read and not yet given), its "\n" or "\r\n" removed; once the output
// `ended`, what is left is the last line. False when there is none.
inline bool takeLine(std::string& pending, bool ended, std::string& line) {
    const size_t eol = pending.find('\n');
    if (eol == std::string::npos && (!ended || pending.empty())) return false;
    if (eol == std::string::npos) {
        line.swap(pending);
        pending.clear();
    } else {
        line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace scanlink
