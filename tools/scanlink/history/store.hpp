// Where the history is kept: a SQLite file on the station (history_sqlite)
// or a central PostgreSQL database (history_postgres). Both hold the same
// records under the same schema version, made and migrated forward by
// scanlink itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/record.hpp"

namespace scanlink {

// The schema version this scanlink writes; older databases are migrated
// forward when opened.
inline constexpr int kHistorySchemaVersion = 3;

// A store that cannot be opened, read or written, with the reason.
struct HistoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A central history that did not answer before its deadline.
struct HistoryNoAnswer : HistoryError {
    using HistoryError::HistoryError;
};

// What `scanlink history` asks for; every filter that is set must hold.
struct HistoryFilter {
    std::optional<std::string> sinceUtc;  // utcText form, inclusive
    std::optional<std::string> untilUtc;  // utcText form, exclusive
    std::string port;                     // the port as given, or its by-path or by-id name
    std::string model;
    std::string file;                     // the device file, or the PC file (whole or its last part)
    std::string sha256;                   // the PC file's SHA-256, or its first digits
    std::string station;                  // the station's name, exactly
    std::string operatorName;             // the operator's name, exactly
    bool failedOnly = false;
    int limit = 0;                        // 0: all
};

// The SQL that a store speaks (defined below with historyWhere).
enum class SqlDialect;

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    // Appends one record in a transaction of its own; a record whose uuid is
    // there already is left as it is. Throws HistoryError.
    virtual void append(const HistoryRecord& record) = 0;
    // The records that pass the filter, newest first. Throws HistoryError.
    virtual std::vector<HistoryRecord> query(const HistoryFilter& filter) = 0;
    // For summaries computed in the database (history/stats.hpp): the rows
    // of one SELECT in the store's dialect, its values `params` (texts,
    // named as historyWhere names them), each cell as text (NULL: empty).
    // Throws HistoryError.
    virtual SqlDialect dialect() const = 0;
    virtual std::vector<std::vector<std::string>> select(const std::string& sql,
                                                         const std::vector<std::string>& params) = 0;
};

// Whether a --history value names a central database: a URL
// (postgresql:// or postgres://, in any case), or a connection string of
// libpq's key=value pairs ("host=db dbname=factory") with a key of libpq's.
bool isCentralHistory(const std::string& location);

// Whether a central history's URL or connection string carries a password
// (user:secret@host, a password= parameter, a password=... pair). A command
// line is open to every user of the machine, so scanlink refuses such a
// location: libpq takes the password from ~/.pgpass, PGPASSFILE or
// PGPASSWORD instead.
bool centralHistoryHasPassword(const std::string& location);
// What is said when a location is refused for its password; empty when it
// carries none.
std::string centralHistoryPasswordRefusal(const std::string& location);

// A central history's location as libpq reads it: a URL with its scheme in
// small letters (libpq knows no other), a connection string as it is.
std::string centralHistoryConnection(const std::string& location);

}  // namespace scanlink

namespace scanlink {

// The record's columns in the order that both stores read and write them.
// `id` and the store's own columns are not among them.
inline constexpr const char* kHistoryColumns =
    "uuid, time_utc, utc_offset_min, station, operator, command, version, port, port_by_path, port_by_id, "
    "usb_id, usb_serial, model, file_index, device_file, pc_file, pc_size, pc_sha256, job_file, job_sha256, "
    "run_id, step, ok, error_code, error, tries, seconds, device_file_lost";
inline constexpr int kHistoryColumnCount = 28;

// The WHERE clause (with " WHERE " in front, or empty) of a filter, its
// values appended to `params` as texts and named "?N" (SQLite) or "$N"
// (PostgreSQL).
enum class SqlDialect { Sqlite, Postgres };
std::string historyWhere(const HistoryFilter& filter, SqlDialect dialect, std::vector<std::string>& params);

}  // namespace scanlink
