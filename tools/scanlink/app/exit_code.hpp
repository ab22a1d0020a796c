// How a single command's end becomes its exit code and its last words: the
// one place where the kinds of end (base/errors.hpp) are told apart.
#pragma once

#include <exception>
#include <string>

namespace scanlink::exit_code {

inline constexpr int kOk = 0;
// An operation failed (Failure, or any other error).
inline constexpr int kFailed = 1;
// A bad command line or argument, found before anything was sent.
inline constexpr int kUsage = 2;
// Interrupted (Ctrl-C) before the work was done; a stop at once ends the
// process with this code too (stop/interrupts.hpp).
inline constexpr int kInterrupted = 130;

// What ended a command that threw.
struct Ending {
    int code = kFailed;
    std::string error;  // the report's "error"
    std::string said;   // said on standard error after "scanlink: "
    bool interrupted = false;
};

// `error` (an exception the command `command` threw, "clock get"): its
// exit code and what is said of it.
Ending endingOf(const std::exception_ptr& error, const std::string& command);

}  // namespace scanlink::exit_code
