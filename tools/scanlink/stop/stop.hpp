// How a single command ends when it is stopped: by Ctrl-C, SIGTERM or
// SIGHUP (on Windows by the console's Ctrl-C, Ctrl-Break or its closing).
// The first interruption lets the transfer in progress finish and starts
// nothing more; the second stops at once. Before each transfer the command
// says here what a stop at once would leave behind, so that it is put right
// and reported on the way out:
//  - a PC file being written by an upload gets its old bytes back (or goes
//    again when it did not exist), and the backup the upload made goes;
//  - a device file deleted and not yet written again is named;
//  - the command's temporary files and folders are removed (this list serves
//    a job's workers too).
// The interruptions themselves are counted in interrupts.hpp, once for the
// whole process; this is what a single command's stop at once puts right.
// One implementation per platform: stop_posix.cpp, stop_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scan_models.hpp"
#include "stop/interrupts.hpp"

namespace scanlink::stop {

// Counts interruptions from here on, for a single command
// (catchCommandInterrupts): the first prints a note; the second stops the
// process at once (exit code 130) after the clean-up below. A broken pipe
// never kills the process.
void catchInterrupts();
// Interruptions seen so far: the process's one count.
inline int count() { return interruptCount(); }

// An upload into `file` (the name as the user gave it) starts: what the
// transfer library will do to it is known in advance (it writes the file
// the name finally names, after copying it to the first free name of
// file.tmp, file.tmp.tmp, ...).
void armUpload(const std::filesystem::path& file, const std::string& shownName);
// A download into device file `deviceFile` starts. Whether the device
// deleted it is told by deviceFileDeleted(), from the frames sent.
void armDownload(const std::string& deviceFile);
// The frames sent show that the device was told to delete the armed file.
void deviceFileDeleted();
// Whether the armed download's device file was deleted (and the download
// has not finished since).
bool deviceFileGone();
// Whether a chunk of bytes sent to the device starts a request to delete a
// device file (or a block of one).
inline bool sendsDeleteRequest(int32_t direction, const uint8_t* bytes, uint32_t count) {
    namespace m = scan::models;
    return direction == 0 && count >= 2 && bytes != nullptr && bytes[0] == m::kStart &&
           (bytes[1] == m::OpDeleteFile || bytes[1] == m::OpDeleteBlock);
}
// The transfer finished (either way): nothing more to put right for it.
void disarm();

// A temporary file or folder (its files too) that goes on a stop at once:
// a single command's, or the files a job's worker makes for itself.
// Returns a slot for forgetTemporary.
int keepTemporary(const std::filesystem::path& path, bool folder);
void forgetTemporary(int slot);

#ifndef _WIN32
// Removes every temporary kept now; safe in a signal handler. A single
// command's stop at once calls it, and so does a worker's hard stop
// (SIGTERM). On Windows a stopped command's finishing mode removes them,
// and a job's parent removes a worker's folder once the worker is gone.
void removeTemporaries();
#endif

#ifdef _WIN32
// The finishing mode of a stop at once, which the stopped process starts:
// `scanlink --finish-stop HANDLE JOB...` waits for the process HANDLE
// (inherited) to end, then carries out each JOB: "restore TARGET BACKUP",
// "remove FILE" or "remove-tree FOLDER". Returns the exit code.
int finishStop(const std::vector<std::wstring>& args);
#endif

}  // namespace scanlink::stop
