// The central history's schema: one definition, which scanlink runs itself
// where its role may make tables and which `scanlink history
// --print-schema` prints for an administrator to run once (every build
// prints it, the Windows one too).

#include <iterator>
#include <string>

#include "history/postgres.hpp"

namespace scanlink {

namespace {

// Any number, the same in every scanlink: the lock under which one station
// at a time makes or migrates the schema.
constexpr long long kSchemaLock = 0x5343414e48495354LL;  // "SCANHIST"

// The schema, one step per version, as in the SQLite file.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE records (\n"
    "  id BIGSERIAL PRIMARY KEY,\n"
    "  time_utc TEXT COLLATE \"C\" NOT NULL, utc_offset_min INTEGER NOT NULL DEFAULT 0,\n"
    "  station TEXT NOT NULL DEFAULT '', operator TEXT NOT NULL DEFAULT '',\n"
    "  command TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',\n"
    "  port TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',\n"
    "  file_index INTEGER, device_file TEXT NOT NULL DEFAULT '',\n"
    "  pc_file TEXT NOT NULL DEFAULT '', pc_size BIGINT, pc_sha256 TEXT COLLATE \"C\" NOT NULL DEFAULT '',\n"
    "  ok BOOLEAN NOT NULL, error_code BIGINT, error TEXT NOT NULL DEFAULT '',\n"
    "  tries INTEGER NOT NULL DEFAULT 1, seconds DOUBLE PRECISION NOT NULL DEFAULT 0,\n"
    "  device_file_lost BOOLEAN NOT NULL DEFAULT FALSE);\n"
    "CREATE INDEX records_time ON records(time_utc);\n",
    // 1 -> 2
    "ALTER TABLE records ADD COLUMN uuid TEXT;\n"
    "UPDATE records SET uuid = gen_random_uuid()::text WHERE uuid IS NULL;\n"
    "ALTER TABLE records ALTER COLUMN uuid SET NOT NULL;\n"
    "CREATE UNIQUE INDEX records_uuid ON records(uuid);\n"
    "ALTER TABLE records ADD COLUMN port_by_path TEXT NOT NULL DEFAULT '',\n"
    "  ADD COLUMN port_by_id TEXT NOT NULL DEFAULT '', ADD COLUMN usb_id TEXT NOT NULL DEFAULT '',\n"
    "  ADD COLUMN usb_serial TEXT NOT NULL DEFAULT '', ADD COLUMN job_file TEXT NOT NULL DEFAULT '',\n"
    "  ADD COLUMN job_sha256 TEXT NOT NULL DEFAULT '', ADD COLUMN run_id TEXT NOT NULL DEFAULT '',\n"
    "  ADD COLUMN step TEXT NOT NULL DEFAULT '';\n"
    "CREATE INDEX records_sha256 ON records(pc_sha256);\n",
};
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

}  // namespace

std::string centralHistorySchemaSql() {
    const std::string version = std::to_string(kHistorySchemaVersion);
    std::string sql =
        "-- The central history of scanlink " SCAN_VERSION ", schema version " + version +
        ": its tables, made (or an older schema\n"
        "-- migrated forward) in one transaction; running it again changes nothing.\n"
        "--   psql -v ON_ERROR_STOP=1 -d DATABASE -f schema.sql\n"
        "BEGIN;\n"
        "SET LOCAL client_min_messages = warning;\n"
        "-- One station (or administrator) at a time makes or migrates the schema.\n"
        "SELECT pg_advisory_xact_lock(" +
        std::to_string(kSchemaLock) +
        ");\n"
        "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);\n";
    for (int step = 0; step < kHistorySchemaVersion; ++step) {
        const std::string next = std::to_string(step + 1);
        sql += "-- Version " + next + ".\n";
        sql += "DO $schema$ BEGIN\nIF (SELECT coalesce(max(version), 0) FROM schema_version) < " + next + " THEN\n";
        sql += kMigrations[step];
        sql += "INSERT INTO schema_version (version) VALUES (" + next + ");\nEND IF;\nEND $schema$;\n";
    }
    sql +=
        "COMMIT;\n"
        "-- What a station's role needs to record and read, and no more (STATION: its name; a role that\n"
        "-- only reads needs the SELECTs alone):\n"
        "-- GRANT SELECT ON schema_version TO STATION;\n"
        "-- GRANT SELECT, INSERT ON records TO STATION;\n"
        "-- GRANT USAGE ON SEQUENCE records_id_seq TO STATION;\n";
    return sql;
}

}  // namespace scanlink
