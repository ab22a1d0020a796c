// The hidden flags by which scanlink drives scanlink: a program started by
// another as a child process of its own. None has a help entry; each is
// named once here, and both the command line (app/cli.cpp) and every place
// that builds such a child's arguments use these names.
#pragma once

#include <string>
#include <string_view>

namespace scanlink::child {

// `run JOB --port PORT ... --worker`: passed by a job run (run/run.cpp) to
// each of its workers where workers are programs started anew (Windows; on
// POSIX they are forks, and it serves tests that drive one worker). The
// child runs the job on that one port, sends its events as lines on
// standard output and takes its interruptions from standard input (the
// first byte, or the input's end, lets the step in progress finish; on
// Windows a second byte stops it at once).
inline constexpr char kWorker[] = "--worker";

// `run JOB ... --events`: passed by the server (ui/server.cpp) with --json
// to the runs it starts for the station page. The child prints every
// worker event as a JSON line on standard output, besides the results.
inline constexpr char kEvents[] = "--events";

// `run JOB ... --stop-on-input`: passed by the server with --events. The
// child counts each byte on its standard input, and the input's end (the
// server went away), as one Ctrl-C.
inline constexpr char kStopOnInput[] = "--stop-on-input";

// `run JOB ... --only-port P...` or `run JOB ... --only-usb-ports`: passed
// by the server to every run it starts (the station's runs and dry runs),
// with the ports it offers: each --only-port a name or pattern it was
// given, or --only-usb-ports for its default, the USB serial adapters. The
// run opens no other port, and a watch takes up none that comes; each one
// refused is said as that port's result.
inline constexpr char kOnlyPort[] = "--only-port";
inline constexpr char kOnlyUsbPorts[] = "--only-usb-ports";

// `run JOB ... --worker --run-id ID --run-time SECONDS`: passed by a job
// run to each worker it starts as a program, with --worker: the run's id
// and its start (seconds since 1970), which a collect job's file names
// ({run}, {date}, {time}) are made of, the same on every port.
inline constexpr char kRunId[] = "--run-id";
inline constexpr char kRunTime[] = "--run-time";

// `--progress-json COMMAND ...`: passed by the server to the single
// commands it starts (write, read, verify...). The child prints each
// transfer's progress as JSON lines on standard output.
inline constexpr char kProgressJson[] = "--progress-json";

// `--record-as=NAME COMMAND ...`: passed by the server, whose transfers go
// through scratch files. The child's history records NAME as the PC file;
// its size and SHA-256 stay those of the bytes sent or read.
inline constexpr char kRecordAs[] = "--record-as";

// `--record-as-device-file read INDEX FILE`: as --record-as, with the
// device file's name recorded as the PC file.
inline constexpr char kRecordAsDeviceFile[] = "--record-as-device-file";

// `--finish-stop HANDLE JOB...` (Windows only): passed by a single command
// that is stopped at once (stop/stop_win32.cpp) to this program started
// again. The child waits for the stopped process (HANDLE, inherited) to
// end, then puts back the PC file it was writing and removes its temporary
// files (see stop/stop.hpp). It must be the first argument.
inline constexpr char kFinishStop[] = "--finish-stop";

// One of the names above in the system's wide characters (they are ASCII).
inline std::wstring wide(std::string_view flag) { return std::wstring(flag.begin(), flag.end()); }

}  // namespace scanlink::child
