/*
 * Records what was done in a history file, on the rule that a history that fails must not stop the
 * work. HistoryWriter opens its store at the first append, fills in the fields the caller left
 * empty and turns failures into one warning and a false result. Reading goes the other way:
 * openHistoryForReading throws HistoryError, since there the history is the work itself.
 */
#include "history.hpp"

#include <iostream>

#include "host.hpp"
#if SCAN_HAVE_SQLITE
#include "history_sqlite.hpp"
#endif

namespace scanlink {

namespace fs = std::filesystem;

fs::path defaultHistoryFile() {
    const fs::path data = userDataDir();
    // Joining onto an empty folder would give a relative path and put the history in the current
    // directory; the empty path lets callers report that there is no folder.
    return data.empty() ? fs::path() : data / "scanlink" / "history.sqlite3";
}

// Fills only empty fields, so values set by the caller win, then the settings, then what the
// system says.
void stampRecord(HistoryRecord& r, const HistorySettings& s) {
    if (r.uuid.empty()) r.uuid = newUuid();
    if (r.timeUtc.empty()) r.timeUtc = utcText(nowMilliseconds());
    // The offset is taken for the record's own time, not for now, so a record stamped earlier
    // keeps the offset that applied then. A time that does not parse leaves the offset unchanged.
    if (const auto ms = parseUtcText(r.timeUtc))
        r.utcOffsetMinutes = utcOffsetMinutes(static_cast<std::time_t>(*ms / 1000));
    if (r.station.empty()) r.station = s.station.empty() ? stationName() : s.station;
    if (r.operatorName.empty()) r.operatorName = s.operatorName.empty() ? loginName() : s.operatorName;
    if (r.version.empty()) r.version = SCAN_VERSION;
}

struct HistoryWriter::Stores {
#if SCAN_HAVE_SQLITE
    std::unique_ptr<SqliteHistory> local;
#endif
};

HistoryWriter::HistoryWriter(HistorySettings settings) : settings_(std::move(settings)) {}

// Defaulted here, after Stores is defined, because destroying it needs the complete type.
HistoryWriter::~HistoryWriter() = default;

void HistoryWriter::warn(const std::string& what) {
    if (warned_) return;
    warned_ = true;
    std::cerr << "scanlink: warning: " << what << "; the history has no record of this (the work goes on)"
              << std::endl;
}

bool HistoryWriter::open() {
    if (stores_) return true;
    if (failed_) return false;
    // Assumes failure until the end, so each early return below leaves it set: later appends
    // return false at once instead of trying again.
    failed_ = true;
    const std::string& where = settings_.location;
    if (isCentralHistory(where)) {
        warn("a central history (postgresql://) is not available in this build");
        return false;
    }
#if SCAN_HAVE_SQLITE
    const fs::path file = where.empty() ? defaultHistoryFile() : pcPath(where);
    if (file.empty()) {
        warn("no folder for the history (set XDG_DATA_HOME or HOME, or give --history FILE)");
        return false;
    }
    // Kept local until the database is open, since a set stores_ is what open() takes as ready.
    auto stores = std::make_unique<Stores>();
    try {
        stores->local = std::make_unique<SqliteHistory>(file, SqliteHistory::Mode::Write);
    } catch (const HistoryError& e) {
        warn("cannot open the history " + file.string() + ": " + e.what());
        return false;
    }
    stores_ = std::move(stores);
    failed_ = false;
    return true;
#else
    warn("this build keeps no history (built without SQLite)");
    return false;
#endif
}

bool HistoryWriter::append(HistoryRecord record) {
    // A history that is switched off counts as success, so callers do not report a lost record.
    if (settings_.off) return true;
    try {
        stampRecord(record, settings_);
        if (!open()) return false;
#if SCAN_HAVE_SQLITE
        stores_->local->append(record);
#endif
        return true;
    } catch (const std::exception& e) {
        warn("cannot write to the history: " + std::string(e.what()));
        return false;
    }
}

std::unique_ptr<HistoryStore> openHistoryForReading(const std::string& location) {
    if (isCentralHistory(location)) throw HistoryError("a central history (postgresql://) is not available in this build");
#if SCAN_HAVE_SQLITE
    const fs::path file = location.empty() ? defaultHistoryFile() : pcPath(location);
    if (file.empty()) throw HistoryError("no folder for the history (set XDG_DATA_HOME or HOME, or give --history FILE)");
    std::error_code ec;
    if (!fs::exists(file, ec)) return nullptr;  // nothing recorded yet
    try {
        return std::make_unique<SqliteHistory>(file, SqliteHistory::Mode::Read);
    } catch (const HistoryError& e) {
        // Adds the file's path, which the reader needs to find the cause.
        throw HistoryError("cannot open the history " + file.string() + ": " + e.what());
    }
#else
    throw HistoryError("this build keeps no history (built without SQLite)");
#endif
}

}  // namespace scanlink
