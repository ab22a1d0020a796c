// The history's record: one operation on one scanner (a command's write,
// read, delete, clock set or verify; one step of a job run), as it is kept
// in the station's database and in a central one. Every text is UTF-8;
// empty means "not known" or "does not apply".
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace scanlink {

struct HistoryRecord {
    std::string uuid;              // made on the station: the record's name everywhere
    std::string timeUtc;           // when the operation began: "2026-12-15T02:56:08.123Z"
    int utcOffsetMinutes = 0;      // the station's offset from UTC at that time
    std::string station;           // host name (or --station)
    std::string operatorName;      // --operator, default the login name
    std::string command;           // "write", "read", "delete", "clock set", "verify", "run"
    std::string version;           // scanlink's version
    // The port as given, and the cradle's stable identity where the
    // system gives one.
    std::string port;
    std::string portByPath;        // /dev/serial/by-path/...
    std::string portById;          // /dev/serial/by-id/...
    std::string usbId;             // vendor:product, "0403:6001"
    std::string usbSerial;
    std::string model;
    std::optional<int> fileIndex;
    std::string deviceFile;        // "Q580.EXE"
    std::string pcFile;            // as given on the command line or in the job file
    std::optional<uint64_t> pcSize;
    std::string pcSha256;          // lowercase hex; of the file as a write began, or as a read left it
    std::string jobFile;
    std::string jobSha256;
    std::string runId;             // the run it belongs to (one per `scanlink run`)
    std::string step;              // the run's step: "link", "write Q580.EXE", "verify T.DAT", "clock"
    bool ok = false;
    std::optional<int64_t> errorCode;  // the link's error number, when the library failed
    std::string error;             // the library's message (or scanlink's) when it failed
    int tries = 1;
    double seconds = 0;
    bool deviceFileLost = false;   // a device file was deleted and not written again
};

// A new random (version 4) UUID in its usual text form.
std::string newUuid();

// "2026-12-15T02:56:08.123Z" for a time in milliseconds since 1970 (UTC).
std::string utcText(int64_t unixMilliseconds);
// Now, in milliseconds since 1970.
int64_t nowMilliseconds();
// The inverse of utcText (also without milliseconds or 'Z'); nullopt when
// the text is not such a time.
std::optional<int64_t> parseUtcText(const std::string& text);

// A record's time for people: the station's local time with its offset,
// "2026-12-15 03:56:08 +01:00".
std::string stationTimeText(const HistoryRecord& record);

// A date or time that a user gives (--since, --until) as milliseconds since
// 1970: "2026-12-15" (midnight local time; with `endOfDay` the next
// midnight), "2026-12-15 14:30" or "2026-12-15T14:30:00" (local time),
// either with "Z" or "+01:00" (that offset), or a time ago: "30m", "12h",
// "7d". nullopt for anything else.
std::optional<int64_t> parseUserTime(const std::string& text, bool endOfDay, int64_t nowMs);

}  // namespace scanlink
