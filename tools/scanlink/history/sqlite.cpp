/*
 * Stores history records in one SQLite file and reads them back, together with a queue of those
 * still to be sent to a central database. The constructor opens the file, sets the connection up
 * and brings the schema to the current version in one transaction. An append writes the record
 * and, when asked, its outbox row in a transaction, and a trigger in the schema updates the
 * `units` row that summaries read. Reads and single writes go through a small RAII wrapper for
 * prepared statements, while scripts of several statements go through `exec`. SQLite errors on
 * these paths leave as HistoryError. The column order of `kHistoryColumns` ties `append` and
 * `readRecord` together, so the three change as one.
 */
#include "history/sqlite.hpp"

#include <sqlite3.h>

#include <system_error>

#include "history/stats.hpp"

namespace scanlink {

namespace fs = std::filesystem;

namespace {

// How long a writer waits for another process that holds the file.
constexpr int kBusyMs = 3000;

// The text belongs to the connection and is replaced by later calls on it, so it is copied into a
// string right after the failure. A null handle is what SQLite leaves when it cannot allocate the
// connection itself.
std::string message(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// One prepared statement, finalized when it goes.
class Statement {
public:
    // Borrows the connection, so a Statement has to be gone before the connection is closed. The
    // tail pointer is null: text after the first SQL statement would be ignored, which is why the
    // migrations go through `exec`.
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        // On failure SQLite sets the statement to null, so nothing is left to finalize although
        // the destructor does not run after this throw.
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            throw HistoryError(message(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, unlike result columns, which count from 0. SQLITE_TRANSIENT makes
    // SQLite take its own copy, so the string may go before `step`.
    void bind(int at, const std::string& text) {
        check(sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    void bind(int at, int64_t value) { check(sqlite3_bind_int64(stmt_, at, value)); }
    void bind(int at, double value) { check(sqlite3_bind_double(stmt_, at, value)); }
    void bindNull(int at) { check(sqlite3_bind_null(stmt_, at)); }
    // An empty optional is stored as NULL, which `readRecord` turns back into an empty optional,
    // so a missing file index stays distinct from index 0. Any other value is stored as a signed
    // 64-bit integer.
    template <class T>
    void bind(int at, const std::optional<T>& value) {
        if (value)
            bind(at, static_cast<int64_t>(*value));
        else
            bindNull(at);
    }
    // True while there is a row.
    bool step() {
        // An INSERT or DELETE without a result does its whole work in the first call and returns
        // false. Constraint, lock and disk errors appear here as exceptions, not as false.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw HistoryError(message(db_));
    }
    // NULL reads as an empty string, and numbers come out as their decimal text. The length is
    // asked for after the text, since fetching the text may convert the value and change its size
    // in bytes.
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(stmt_, col)))
                            : std::string();
    }
    int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    // Has to be asked before the column is read in another type, because a conversion leaves the
    // reported type undefined.
    bool null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    int columns() const { return sqlite3_column_count(stmt_); }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK) throw HistoryError(message(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The schema, one step per version: a new file runs them all, an older one
// those after its version, each in the same transaction as its version's
// row.
//   1: the first records.
//   2: the cradle's identity, the job and the run, the step; a UUID per
//      record (made for the records of version 1); the central outbox.
//   3: the units (history/stats.hpp), one row each, kept by a trigger as
//      each record comes and made for the records there already; an index
//      in the order of the cradles' durations.
// A single command's unit: its records share the station, command and time.
#define UNIT_KEY "CASE WHEN NEW.run_id = '' THEN NEW.station || '|' || NEW.command || '|' || NEW.time_utc ELSE '' END"
// Entry v takes a file from version v to v + 1. The trigger of the last step first inserts a
// neutral unit (ok 1, lost 0, first_try 1, no retries, 0 seconds) when a run's "link" arrives or
// no unit matches, then folds the record into the newest match. So a link (1 try, 2 s) and a
// failed step (3 tries, 5 s) give ok 0, first_try 0, retries 2 and 7 s. `failure` keeps the first
// failed record's error: even an empty text is not NULL, so later ones do not replace it.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE records ("
    " id INTEGER PRIMARY KEY,"
    " time_utc TEXT NOT NULL, utc_offset_min INTEGER NOT NULL DEFAULT 0,"
    " station TEXT NOT NULL DEFAULT '', operator TEXT NOT NULL DEFAULT '',"
    " command TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',"
    " port TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',"
    " file_index INTEGER, device_file TEXT NOT NULL DEFAULT '',"
    " pc_file TEXT NOT NULL DEFAULT '', pc_size INTEGER, pc_sha256 TEXT NOT NULL DEFAULT '',"
    " ok INTEGER NOT NULL, error_code INTEGER, error TEXT NOT NULL DEFAULT '',"
    " tries INTEGER NOT NULL DEFAULT 1, seconds REAL NOT NULL DEFAULT 0,"
    " device_file_lost INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX records_time ON records(time_utc);",
    // 1 -> 2
    "ALTER TABLE records ADD COLUMN uuid TEXT;"
    "UPDATE records SET uuid = lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' ||"
    " substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) ||"
    " substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))) WHERE uuid IS NULL;"
    "CREATE UNIQUE INDEX records_uuid ON records(uuid);"
    "ALTER TABLE records ADD COLUMN port_by_path TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN port_by_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN usb_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN usb_serial TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN job_file TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN job_sha256 TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN run_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN step TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX records_sha256 ON records(pc_sha256);"
    "CREATE TABLE outbox (record_id INTEGER PRIMARY KEY REFERENCES records(id));",
    // 2 -> 3
    "CREATE TABLE units ("
    " id INTEGER PRIMARY KEY, run_id TEXT NOT NULL, port TEXT NOT NULL, command_key TEXT NOT NULL,"
    " time_utc TEXT NOT NULL, station TEXT NOT NULL, operator TEXT NOT NULL, port_by_path TEXT NOT NULL,"
    " port_by_id TEXT NOT NULL, usb_serial TEXT NOT NULL, model TEXT NOT NULL, device_file TEXT NOT NULL,"
    " pc_file TEXT NOT NULL, pc_sha256 TEXT NOT NULL, ok INTEGER NOT NULL, lost INTEGER NOT NULL,"
    " first_try INTEGER NOT NULL, retries INTEGER NOT NULL, seconds REAL NOT NULL, failure TEXT);"
    "CREATE INDEX units_of_run ON units(run_id, port, command_key);"
    // In the order that `stats --by cradle` reads them, with what it sums.
    "CREATE INDEX units_by_cradle ON units(station, " SCAN_UNIT_CRADLE ", seconds, ok, lost, first_try, retries);"
    "CREATE TRIGGER records_unit AFTER INSERT ON records BEGIN"
    " INSERT INTO units (run_id, port, command_key, time_utc, station, operator, port_by_path, port_by_id,"
    "  usb_serial, model, device_file, pc_file, pc_sha256, ok, lost, first_try, retries, seconds)"
    " SELECT NEW.run_id, NEW.port, " UNIT_KEY ", NEW.time_utc, NEW.station, NEW.operator, NEW.port_by_path,"
    "  NEW.port_by_id, NEW.usb_serial, '', '', '', '', 1, 0, 1, 0, 0"
    " WHERE (NEW.run_id <> '' AND NEW.step = 'link') OR NOT EXISTS (SELECT 1 FROM units"
    "  WHERE run_id = NEW.run_id AND port = NEW.port AND command_key = " UNIT_KEY ");"
    " UPDATE units SET time_utc = min(time_utc, NEW.time_utc),"
    "  model = CASE WHEN model = '' THEN NEW.model ELSE model END,"
    "  device_file = CASE WHEN NEW.device_file <> '' AND (device_file = '' OR NEW.file_index = 0) THEN NEW.device_file ELSE device_file END,"
    "  pc_file = CASE WHEN NEW.pc_file <> '' AND (pc_file = '' OR NEW.file_index = 0) THEN NEW.pc_file ELSE pc_file END,"
    "  pc_sha256 = CASE WHEN NEW.pc_sha256 <> '' AND (pc_sha256 = '' OR NEW.file_index = 0) THEN NEW.pc_sha256 ELSE pc_sha256 END,"
    "  ok = ok AND NEW.ok, lost = lost OR NEW.device_file_lost, first_try = first_try AND NEW.tries = 1,"
    "  retries = retries + NEW.tries - 1, seconds = seconds + NEW.seconds,"
    "  failure = CASE WHEN failure IS NULL AND NOT NEW.ok THEN NEW.error ELSE failure END"
    " WHERE id = (SELECT max(id) FROM units WHERE run_id = NEW.run_id AND port = NEW.port AND command_key = " UNIT_KEY ");"
    " END;",
};
#undef UNIT_KEY
// Raising the version without adding its step, or the reverse, stops the build here, and the loop
// in `migrate` relies on this for its index.
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

// Reads by position: the SELECT must list `kHistoryColumns` first and in this order. A column
// added in the middle shifts those after it without an error, as SQLite converts between types on
// reading.
HistoryRecord readRecord(const Statement& s) {
    HistoryRecord r;
    int c = 0;
    r.uuid = s.text(c++);
    r.timeUtc = s.text(c++);
    r.utcOffsetMinutes = static_cast<int>(s.integer(c++));
    r.station = s.text(c++);
    r.operatorName = s.text(c++);
    r.command = s.text(c++);
    r.version = s.text(c++);
    r.port = s.text(c++);
    r.portByPath = s.text(c++);
    r.portById = s.text(c++);
    r.usbId = s.text(c++);
    r.usbSerial = s.text(c++);
    r.model = s.text(c++);
    // The nullable columns are looked at twice, for NULL and for the value, so the index moves on
    // separately afterwards.
    if (!s.null(c)) r.fileIndex = static_cast<int>(s.integer(c));
    ++c;
    r.deviceFile = s.text(c++);
    r.pcFile = s.text(c++);
    if (!s.null(c)) r.pcSize = static_cast<uint64_t>(s.integer(c));
    ++c;
    r.pcSha256 = s.text(c++);
    r.jobFile = s.text(c++);
    r.jobSha256 = s.text(c++);
    r.runId = s.text(c++);
    r.step = s.text(c++);
    r.ok = s.integer(c++) != 0;
    if (!s.null(c)) r.errorCode = s.integer(c);
    ++c;
    r.error = s.text(c++);
    r.tries = static_cast<int>(s.integer(c++));
    r.seconds = s.real(c++);
    r.deviceFileLost = s.integer(c++) != 0;
    return r;
}

}  // namespace

SqliteHistory::SqliteHistory(const fs::path& file, Mode mode) : file_(file) {
    const bool create = mode == Mode::Write;
    if (create && file.has_parent_path()) {
        // The result is not looked at here: if the folder is still missing, opening the file fails
        // and reports it.
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
    }
    // SQLite takes file names in UTF-8. The cast accepts `u8string` with either element type, char
    // before C++20 and char8_t since.
    const std::string name = file.u8string().empty() ? std::string() : reinterpret_cast<const char*>(file.u8string().c_str());
    // Without the CREATE flag, a Read of a file that does not exist fails instead of making an
    // empty one. FULLMUTEX serializes single calls on the connection, not a whole transaction made
    // of several.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
    if (const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr); rc != SQLITE_OK) {
        // A failed open usually still hands back a handle, which has to be closed, and its message
        // must be copied before that.
        const std::string why = db_ != nullptr ? message(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError(why);
    }
    // The destructor does not run for an object whose constructor throws, so the handler below
    // closes the connection itself.
    try {
        // Set before the first statement, so that the change to WAL and the migration's BEGIN
        // already wait up to 3 seconds for a lock.
        sqlite3_busy_timeout(db_, kBusyMs);
        sqlite3_extended_result_codes(db_, 1);
        // SQLite falls back to a read-only connection when the file is write-protected, though
        // READWRITE was asked for, so the open succeeding does not prove that it can be written.
        if (sqlite3_db_readonly(db_, "main") == 1) {
            if (create) throw HistoryError("the file is read-only");
            // Reading a file this user may not write: as it is, when it
            // needs no migration.
            if (const int v = schemaVersion(); v != kHistorySchemaVersion)
                throw HistoryError("the file is read-only and has schema version " + std::to_string(v) +
                                   " (this scanlink reads " + std::to_string(kHistorySchemaVersion) +
                                   "): open it once where it can be written");
            return;
        }
        // WAL: readers and one writer at once, across processes; FULL: each
        // finished record is on the disk before the next operation.
        {
            Statement wal(db_, "PRAGMA journal_mode=WAL");
            if (!wal.step() || wal.text(0) != "wal") throw HistoryError("cannot use write-ahead logging");
        }
        // Both settings belong to the connection, not the file, so each open makes them again.
        // `foreign_keys` has no effect inside a transaction and so has to come before `migrate`.
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        migrate();
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteHistory::~SqliteHistory() { sqlite3_close(db_); }

// Runs every statement in the text up to the first that fails. The error text is allocated by
// SQLite, so it is copied and then freed before the throw.
void SqliteHistory::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error != nullptr ? error : message(db_);
        sqlite3_free(error);
        throw HistoryError(why);
    }
}

// An aggregate over an empty table still gives one row, holding NULL, which reads as 0: a new
// file. Without the table the statement cannot be prepared and this throws.
int SqliteHistory::schemaVersion() {
    Statement s(db_, "SELECT max(version) FROM schema_version");
    return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

void SqliteHistory::migrate() {
    // IMMEDIATE: two processes that open a new file at once make it once.
    exec("BEGIN IMMEDIATE");
    try {
        exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        // Read while the write lock is held: a process that waited for another's migration sees
        // version 3 here, and the loop below does nothing.
        const int version = schemaVersion();
        if (version > kHistorySchemaVersion)
            throw HistoryError("the file was made by a newer scanlink (schema version " + std::to_string(version) +
                               ", this one knows up to " + std::to_string(kHistorySchemaVersion) + ")");
        // A file at version 1 runs entries 1 and 2 and gets the rows 2 and 3. The rows add up, and
        // the highest is the file's version.
        for (int v = version; v < kHistorySchemaVersion; ++v) {
            exec(kMigrations[v]);
            // Fills the `units` table just made from the records already there; records inserted
            // afterwards reach it through the trigger. In a new file there are none to convert.
            if (v == 2) exec(kUnitsOfRecords);
            Statement mark(db_, "INSERT INTO schema_version (version) VALUES (?1)");
            mark.bind(1, int64_t{v + 1});
            mark.step();
        }
        exec("COMMIT");
    } catch (...) {
        // Called directly, not through `exec`: SQLite may have rolled back by itself, and the
        // error from a second ROLLBACK must not replace the one being rethrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteHistory::append(const HistoryRecord& r) { append(r, false); }

void SqliteHistory::append(const HistoryRecord& r, bool forCentral) {
    // Takes the write lock at once, so waiting for another process happens here, before any work.
    // It stands outside the try, since a BEGIN that failed leaves nothing to roll back.
    exec("BEGIN IMMEDIATE");
    try {
        // A record whose UUID is already stored is skipped without an error. The trigger does not
        // fire for it, so appending the same record twice counts once in its unit.
        Statement s(db_, std::string("INSERT OR IGNORE INTO records (") + kHistoryColumns +
                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                             "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28)");
        // The 28 values follow the order of `kHistoryColumns`, as in `readRecord`.
        int c = 1;
        s.bind(c++, r.uuid);
        s.bind(c++, r.timeUtc);
        // The braces choose the int64_t overload; a plain int would be ambiguous between that one
        // and double.
        s.bind(c++, int64_t{r.utcOffsetMinutes});
        for (const std::string* t : {&r.station, &r.operatorName, &r.command, &r.version, &r.port, &r.portByPath,
                                     &r.portById, &r.usbId, &r.usbSerial, &r.model})
            s.bind(c++, *t);
        s.bind(c++, r.fileIndex);
        s.bind(c++, r.deviceFile);
        s.bind(c++, r.pcFile);
        s.bind(c++, r.pcSize);
        for (const std::string* t : {&r.pcSha256, &r.jobFile, &r.jobSha256, &r.runId, &r.step}) s.bind(c++, *t);
        s.bind(c++, int64_t{r.ok ? 1 : 0});
        s.bind(c++, r.errorCode);
        s.bind(c++, r.error);
        s.bind(c++, int64_t{r.tries});
        s.bind(c++, r.seconds);
        s.bind(c++, int64_t{r.deviceFileLost ? 1 : 0});
        s.step();
        // The change count is 0 for a skipped duplicate, which therefore is not queued again.
        // Neither the count nor the last row id is affected by the trigger's own writes once it
        // has ended, so the id is the record's, not the unit's.
        if (forCentral && sqlite3_changes(db_) == 1) {
            Statement o(db_, "INSERT INTO outbox (record_id) VALUES (?1)");
            o.bind(1, static_cast<int64_t>(sqlite3_last_insert_rowid(db_)));
            o.step();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<HistoryRecord> SqliteHistory::query(const HistoryFilter& filter) {
    std::vector<std::string> params;
    // `historyWhere` fills `params` while the text is built, and they are bound in that order from
    // 1. The id settles the order of records with equal times.
    std::string sql = std::string("SELECT ") + kHistoryColumns + " FROM records" +
                      historyWhere(filter, SqlDialect::Sqlite, params) + " ORDER BY time_utc DESC, id DESC";
    // A limit of 0 or less means all matching records.
    if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
    Statement s(db_, sql);
    for (size_t i = 0; i < params.size(); ++i) s.bind(static_cast<int>(i + 1), params[i]);
    std::vector<HistoryRecord> out;
    while (s.step()) out.push_back(readRecord(s));
    return out;
}

// Gives each cell as text, with NULL as an empty string, so a caller cannot tell the two apart.
std::vector<std::vector<std::string>> SqliteHistory::select(const std::string& sql,
                                                           const std::vector<std::string>& params) {
    Statement s(db_, sql);
    for (size_t i = 0; i < params.size(); ++i) s.bind(static_cast<int>(i + 1), params[i]);
    std::vector<std::vector<std::string>> rows;
    while (s.step()) {
        std::vector<std::string>& row = rows.emplace_back();
        for (int c = 0, n = s.columns(); c < n; ++c) row.push_back(s.text(c));
    }
    return rows;
}

// Reading does not take records out: until `markSent` the next call returns the same ones. Here a
// limit of 0 gives none, unlike in `query`.
std::vector<HistoryRecord> SqliteHistory::outbox(int limit) {
    Statement s(db_, std::string("SELECT ") + kHistoryColumns +
                         " FROM records WHERE id IN (SELECT record_id FROM outbox) ORDER BY id LIMIT " +
                         std::to_string(limit));
    std::vector<HistoryRecord> out;
    while (s.step()) out.push_back(readRecord(s));
    return out;
}

// Removes the queue entry and keeps the record. For an unknown UUID the inner SELECT gives NULL,
// which equals no id, so nothing is deleted and repeating the call does no harm.
void SqliteHistory::markSent(const std::string& uuid) {
    Statement s(db_, "DELETE FROM outbox WHERE record_id = (SELECT id FROM records WHERE uuid = ?1)");
    s.bind(1, uuid);
    s.step();
}

std::string SqliteHistory::integrityCheck() {
    Statement s(db_, "PRAGMA integrity_check");
    std::string all;
    // A damaged file gives one row per problem, and these are joined into one line.
    while (s.step()) {
        if (!all.empty()) all += "; ";
        all += s.text(0);
    }
    return all;
}

}  // namespace scanlink
