// Recording the history: every command that reads or changes a scanner, and
// the parent of a job run for its workers, hand their records to a
// HistoryWriter. It opens the store when the first record comes, and a
// store that cannot be opened or written is a warning on standard error,
// once: the work on the scanners goes on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/record.hpp"
#include "history/store.hpp"

namespace scanlink {

// The command line's say on the history.
struct HistorySettings {
    std::string location;      // --history: a file, or postgresql://...; empty: the default file
    bool off = false;          // --no-history
    std::string operatorName;  // --operator; empty: the login name
    std::string station;       // --station; empty: the host name
};

// $XDG_DATA_HOME/scanlink/history.sqlite3 (~/.local/share/... without it),
// %LOCALAPPDATA%\scanlink\history.sqlite3 on Windows; empty when the
// system gives no such folder.
std::filesystem::path defaultHistoryFile();

// The station's part of every record (time, station, operator, version,
// uuid), filled in where a record leaves it empty.
void stampRecord(HistoryRecord& record, const HistorySettings& settings);

class HistoryWriter {
public:
    explicit HistoryWriter(HistorySettings settings);
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    const HistorySettings& settings() const { return settings_; }
    // Stamps and keeps one record; never throws. False when it could not be
    // kept (said on standard error, the first time).
    bool append(HistoryRecord record);

private:
    struct Stores;
    bool open();
    void warn(const std::string& what);
    // Sends the backlog (or, without a station file, `record`) to the
    // central history; false when it does not answer.
    bool sendToCentral(const HistoryRecord* record);
    void centralDown(const std::string& why);
    HistorySettings settings_;
    std::unique_ptr<Stores> stores_;
    bool failed_ = false;
    bool warned_ = false;
};

// The cradle's stable identity of `port`, where the system gives one.
void fillPortIdentity(HistoryRecord& record, const std::string& port);

// Opens the store that `scanlink history` reads: the file or central
// database that `location` names (the default file when empty); null when
// that file does not exist (nothing was recorded yet). Throws HistoryError.
std::unique_ptr<HistoryStore> openHistoryForReading(const std::string& location);
// The records that `filter` selects from that store (none when nothing was
// recorded yet), as `scanlink history` and the History page read them: a
// central history that does not answer within 10 s, from the connection
// to the last record, is a HistoryError that says so.
std::vector<HistoryRecord> readHistory(const std::string& location, const HistoryFilter& filter);

}  // namespace scanlink
