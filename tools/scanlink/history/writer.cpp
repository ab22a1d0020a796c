/*
 * Records what was done in the station's own SQLite file, in a central PostgreSQL history, or in
 * the first and from there in the second, and opens either for reading. append stamps a record,
 * opens the stores on first use, writes the local copy and then lets sendToCentral pass on the
 * backlog. Failures to store become warnings and a false result, so the caller's work goes on; the
 * reading functions throw HistoryError instead. Stores holds the open connections and the time of
 * the last central failure, which spaces out new attempts.
 */
#include "history/writer.hpp"

#include <chrono>
#include <iostream>

#include "history/postgres.hpp"
#include "ports/identity.hpp"
#include "sys/host.hpp"

#if SCAN_HAVE_SQLITE
#include "history/sqlite.hpp"
#endif

namespace scanlink {

namespace fs = std::filesystem;

fs::path defaultHistoryFile() {
    const fs::path data = userDataDir();
    return data.empty() ? fs::path() : data / "scanlink" / "history.sqlite3";
}

// Fills in what the caller left empty. It has to run before the first store sees the record,
// because the uuid made here is what lets the server recognise a record sent twice.
void stampRecord(HistoryRecord& r, const HistorySettings& s) {
    if (r.uuid.empty()) r.uuid = newUuid();
    if (r.timeUtc.empty()) r.timeUtc = utcText(nowMilliseconds());
    // The offset is taken for the record's own time, not for now, and replaces what was there:
    // across a change to summer time the two can differ. A time that does not parse leaves the
    // offset alone.
    if (const auto ms = parseUtcText(r.timeUtc))
        r.utcOffsetMinutes = utcOffsetMinutes(static_cast<std::time_t>(*ms / 1000));
    if (r.station.empty()) r.station = s.station.empty() ? stationName() : s.station;
    if (r.operatorName.empty()) r.operatorName = s.operatorName.empty() ? loginName() : s.operatorName;
    if (r.version.empty()) r.version = SCAN_VERSION;
}

namespace {

// How long a station waits for the central server (to connect, and for
// each answer), and how long it leaves it alone after it did not answer.
constexpr int kWaitSeconds = 3;
// A person reading the factory's history waits longer (a query over many
// stations' records may take the server a while), but never for ever: the
// connection and every answer together end at this deadline.
constexpr int kReadWaitSeconds = 10;
constexpr auto kRetryAfter = std::chrono::seconds(30);

}  // namespace

// Once open() has succeeded, at least one way to keep a record is set up: either `local` is open
// or `wantCentral` is true.
struct HistoryWriter::Stores {
#if SCAN_HAVE_SQLITE
    std::unique_ptr<SqliteHistory> local;  // with a central history: its backlog too
#endif
    fs::path localFile;
    bool wantCentral = false;
    std::unique_ptr<HistoryStore> central;
    std::chrono::steady_clock::time_point centralFailedAt{};
    // Needed beside the time: the clock's zero point in centralFailedAt could otherwise pass for a
    // recent failure.
    bool centralFailed = false;
    bool centralWarned = false;
};

HistoryWriter::HistoryWriter(HistorySettings settings) : settings_(std::move(settings)) {}

// Defined here, where Stores is a complete type, as destroying the pointer to it requires.
HistoryWriter::~HistoryWriter() = default;

void HistoryWriter::warn(const std::string& what) {
    // One warning for the writer's lifetime, so a long run of failing records does not flood the
    // output.
    if (warned_) return;
    warned_ = true;
    std::cerr << "scanlink: warning: " << what << "; the history has no record of this (the work goes on)"
              << std::endl;
}

bool HistoryWriter::open() {
    if (stores_) return true;
    if (failed_) return false;
    // Assumes failure until the end is reached, so an early return or an exception also counts and
    // later records do not try to open again.
    failed_ = true;
    const std::string& where = settings_.location;
    auto stores = std::make_unique<Stores>();
    // A central history: the records go into the station's own file first
    // and wait there (the backlog) until the server has them.
    stores->wantCentral = isCentralHistory(where);
    if (stores->wantCentral && !centralHistoryAvailable()) {
        // Said once; the records are kept in the station's own file.
        std::cerr << "scanlink: warning: " << centralHistoryUnavailable() << std::endl;
        // From here on the writer acts as a purely local one, and append does not queue the
        // records for the server.
        stores->wantCentral = false;
    }
#if SCAN_HAVE_SQLITE
    // `where` is tested again rather than wantCentral, which may just have been cleared: a URL
    // must not be taken for a file's path.
    const fs::path file = where.empty() || isCentralHistory(where) ? defaultHistoryFile() : pcPath(where);
    stores->localFile = file;
    if (file.empty()) {
        warn("no folder for the history (set XDG_DATA_HOME or HOME, or give --history FILE)");
        // Without a local file a central history can still be used; its records then go straight
        // to the server, with no backlog behind them.
        if (!stores->wantCentral) return false;
    } else {
        try {
            stores->local = std::make_unique<SqliteHistory>(file, SqliteHistory::Mode::Write);
        } catch (const HistoryError& e) {
            warn("cannot open the history " + file.string() + ": " + e.what());
            if (!stores->wantCentral) return false;
        }
    }
#else
    if (!stores->wantCentral) {
        warn("this build keeps no history (built without SQLite)");
        return false;
    }
#endif
    stores_ = std::move(stores);
    failed_ = false;
    return true;
}

bool HistoryWriter::sendToCentral(const HistoryRecord* record) {
    Stores& s = *stores_;
    if (!s.central) {
        // After a failure at second 100, calls up to second 129 return at once and the one at 130
        // tries again. Otherwise each record would wait out the timeout of a dead server.
        if (s.centralFailed && std::chrono::steady_clock::now() - s.centralFailedAt < kRetryAfter) return false;
        try {
            s.central = openCentralHistory(settings_.location, kWaitSeconds);
            s.centralFailed = false;
        } catch (const HistoryError& e) {
            centralDown(e.what());
            return false;
        }
    }
    try {
#if SCAN_HAVE_SQLITE
        if (s.local) {
            // The backlog, oldest first; a record that the server has
            // already (sent by another process of this station) stays one.
            for (std::vector<HistoryRecord> batch; !(batch = s.local->outbox(200)).empty();)
                for (const HistoryRecord& r : batch) {
                    // The order matters: marked first, a record would be lost if the sending
                    // failed. Sent but not yet marked, it goes out again next time, and the server
                    // keeps one copy by its uuid. The outer loop relies on markSent taking the
                    // record out of the outbox.
                    s.central->append(r);
                    s.local->markSent(r.uuid);
                }
            return true;
        }
#endif
        // Without a local store there is no backlog, so just the record at hand is sent.
        if (record != nullptr) s.central->append(*record);
        return true;
    } catch (const HistoryError& e) {
        // Drops the connection, so that the next attempt, after the pause, opens a new one.
        s.central.reset();
        centralDown(e.what());
        return false;
    }
}

void HistoryWriter::centralDown(const std::string& why) {
    Stores& s = *stores_;
    s.centralFailed = true;
    // Restarts the pause on each failure, even when the warning below has been given already.
    s.centralFailedAt = std::chrono::steady_clock::now();
    if (s.centralWarned) return;
    s.centralWarned = true;
#if SCAN_HAVE_SQLITE
    if (s.local) {
        std::cerr << "scanlink: warning: the central history does not answer (" << why << "); its records are kept in "
                  << s.localFile.string() << " and sent when it answers (the work goes on)" << std::endl;
        return;
    }
#endif
    warn("the central history does not answer (" + why + ")");
}

bool HistoryWriter::append(HistoryRecord record) {
    // A history that is switched off counts as success, so callers need not treat it as an error.
    if (settings_.off) return true;
    try {
        stampRecord(record, settings_);
        if (!open()) return false;
        bool kept = false;
#if SCAN_HAVE_SQLITE
        if (stores_->local) {
            // The second argument queues the record for the server. It has to be stored before
            // sendToCentral runs, which reads the outbox and not the record passed to it.
            stores_->local->append(record, stores_->wantCentral);
            kept = true;
        }
#endif
        // A failed send does not undo `kept`: with a local copy the record is waiting, not lost.
        if (stores_->wantCentral && sendToCentral(&record)) kept = true;
        return kept;
    } catch (const std::exception& e) {
        warn("cannot write to the history: " + std::string(e.what()));
        return false;
    }
}

void fillPortIdentity(HistoryRecord& r, const std::string& port) {
    // Looking up the port is a courtesy to the record; a failure here must not stop the caller.
    try {
        const PortIdentity id = portIdentity(port);
        r.portByPath = id.byPath;
        r.portById = id.byId;
        r.usbId = id.vendorProduct();
        r.usbSerial = id.serial;
    } catch (const std::exception&) {
        // What the system does not say stays empty.
    }
}

std::unique_ptr<HistoryStore> openHistoryForReading(const std::string& location) {
    if (isCentralHistory(location)) return openCentralHistory(location, kReadWaitSeconds, CentralWait::AllTogether);
#if SCAN_HAVE_SQLITE
    const fs::path file = location.empty() ? defaultHistoryFile() : pcPath(location);
    if (file.empty()) throw HistoryError("no folder for the history (set XDG_DATA_HOME or HOME, or give --history FILE)");
    std::error_code ec;
    // Returns a null pointer, not an error, so callers have to test it; readHistory turns it into
    // an empty list.
    if (!fs::exists(file, ec)) return nullptr;  // nothing recorded yet
    try {
        return std::make_unique<SqliteHistory>(file, SqliteHistory::Mode::Read);
    } catch (const HistoryError& e) {
        throw HistoryError("cannot open the history " + file.string() + ": " + e.what());
    }
#else
    throw HistoryError("this build keeps no history (built without SQLite)");
#endif
}

std::vector<HistoryRecord> readHistory(const std::string& location, const HistoryFilter& filter) {
    try {
        const auto store = openHistoryForReading(location);
        return store ? store->query(filter) : std::vector<HistoryRecord>();
    } catch (const HistoryNoAnswer&) {
        // Only the missed deadline gets this wording; other HistoryErrors pass through with their
        // own reason.
        throw HistoryError("the central history did not answer within " + std::to_string(kReadWaitSeconds) +
                           " s: the server may be stopped or out of reach");
    }
}

}  // namespace scanlink
