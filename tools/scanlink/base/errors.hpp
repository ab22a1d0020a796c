// How a scanlink command ends when it does not succeed: each kind of end is
// an exception of its own, which main turns into the exit code.
#pragma once

#include <stdexcept>

namespace scanlink {

// A bad argument, found before anything is sent (exit code 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// An operation that failed (exit code 1).
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command was interrupted before its work was done (exit code 130).
struct Interrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace scanlink
