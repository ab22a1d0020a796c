// Interruptions: Ctrl-C, SIGTERM and SIGHUP (on Windows the console's
// Ctrl-C, Ctrl-Break and its closing), counted once for the whole process,
// and what waits for them. Every way of stopping builds on this one count:
// a single command's stop list (stop/stop.hpp), a job run's parent and its
// workers (run/pool.hpp), the server. The first interruption lets the step
// in progress finish and starts nothing more; the second stops at once.
// One implementation per platform: interrupts_posix.cpp, interrupts_win32.cpp.
#pragma once

#include <chrono>
#include <string_view>

namespace scanlink {

// What a stop at once puts right before the process ends with exit code
// 130 (the stop list's files). It runs while the main thread, which does
// the transfers, stands still; on POSIX inside a signal handler, so it calls
// only what is safe there.
using PutRight = void (*)();

// Each of the three ways below counts from 0, from the call on.
//
// A job run's parent and the server: each interruption from here on is
// counted (and ends waitForInterruption), nothing more; the caller decides
// what the count means (a run passes each one on to its workers). SIGPIPE
// and SIGXFSZ are ignored: a write to a worker that has ended, or past a
// file-size limit, fails instead of ending the process.
void catchInterrupts();

// A single command: each interruption from here on is counted on the main
// thread; the first prints a note, the second stops at once: "stopped at
// once" is said, `putRight` runs, and the process ends (exit code 130).
// SIGPIPE and SIGXFSZ are ignored as above.
void catchCommandInterrupts(PutRight putRight);

// A job run's worker: the terminal's (console's) interruptions are the
// parent's, which passes them on through `control`, the read end of a pipe
// (standard input for a worker started as a program; on Windows it is
// always standard input). The first byte, or the pipe's end (the parent
// went away), is the first interruption: on POSIX it is looked for by
// interruptCount(), never sent as a signal, which would cut the library's
// waits on the port short and so the transfer in progress. The hard stop
// (SIGTERM on POSIX, a second byte on Windows) ends the worker at once
// after `hardStop` (which may be null), with exit code 130. (A forked
// worker's count would otherwise be its parent's.)
void catchWorkerInterrupts(int control, PutRight hardStop);

// Interruptions counted so far.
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

// Writes `text` to standard error at once, as a stop says what it does
// while it happens; safe in a signal handler on POSIX.
void sayAtOnce(std::string_view text);

}  // namespace scanlink
