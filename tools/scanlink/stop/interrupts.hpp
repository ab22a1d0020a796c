// Interruptions of a job run and of the server: Ctrl-C, SIGTERM and SIGHUP,
// counted, and what waits for them.
#pragma once

#include <chrono>

namespace scanlink {

// Ctrl-C (and SIGTERM): counted from here on. interrupt() passes each one on
// to the workers: after the first a worker starts nothing more (the step in
// progress finishes: a download cut short leaves the scanner without the
// file), on the second it stops at once and removes the files it made.
// In a worker, interruptCount() is 1 once the first was passed on.
void catchInterrupts();
int interruptCount();
// One interruption counted from code, as a Ctrl-C would count.
void countInterruption();
// Waits up to `timeout` for the count to pass `seen` (without waking in
// between: a signal or a counted interruption ends the wait at once).
// Returns the count.
int waitForInterruption(int seen, std::chrono::milliseconds timeout);
// A thread that reads standard input until its end: each byte counts as
// one interruption, and so does the end (a parent program that drives
// this one went away). Returns once the thread waits for input, so that
// workers may then be forked (it holds no lock while it waits). Throws
// std::runtime_error when no thread can be started.
void countInterruptionsFromInput();

}  // namespace scanlink
