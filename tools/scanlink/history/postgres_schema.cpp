// The central history's schema: one definition, which scanlink runs itself
// where its role may make tables and which `scanlink history
// --print-schema` prints for an administrator to run once (every build
// prints it, the Windows one too).

#include <iterator>
#include <string>

#include "history/postgres.hpp"
#include "history/stats.hpp"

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
    // 2 -> 3: the units (history/stats.hpp), kept by a trigger that runs
    // with its maker's rights, so that a station's role needs none on them
    // to record (only SELECT to read them); the records there already are
    // made units after it (kUnitsOfRecords).
    "CREATE TABLE units (\n"
    "  id BIGSERIAL PRIMARY KEY, run_id TEXT NOT NULL, port TEXT NOT NULL, command_key TEXT NOT NULL,\n"
    "  time_utc TEXT COLLATE \"C\" NOT NULL, station TEXT NOT NULL, operator TEXT NOT NULL,\n"
    "  port_by_path TEXT NOT NULL, port_by_id TEXT NOT NULL, usb_serial TEXT NOT NULL, model TEXT NOT NULL,\n"
    "  device_file TEXT NOT NULL, pc_file TEXT NOT NULL, pc_sha256 TEXT COLLATE \"C\" NOT NULL,\n"
    "  ok BOOLEAN NOT NULL, lost BOOLEAN NOT NULL, first_try BOOLEAN NOT NULL, retries BIGINT NOT NULL,\n"
    "  seconds DOUBLE PRECISION NOT NULL, failure TEXT);\n"
    "CREATE INDEX units_of_run ON units(run_id, port, command_key);\n"
    "CREATE FUNCTION records_unit() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$\n"
    " DECLARE\n"
    "  k TEXT := CASE WHEN NEW.run_id = '' THEN NEW.station || '|' || NEW.command || '|' || NEW.time_utc ELSE '' END;\n"
    "  u BIGINT;\n"
    " BEGIN\n"
    "  IF NEW.run_id = '' OR NEW.step <> 'link' THEN\n"
    "   SELECT max(id) INTO u FROM units WHERE run_id = NEW.run_id AND port = NEW.port AND command_key = k;\n"
    "  END IF;\n"
    "  IF u IS NULL THEN\n"
    "   INSERT INTO units (run_id, port, command_key, time_utc, station, operator, port_by_path, port_by_id,\n"
    "    usb_serial, model, device_file, pc_file, pc_sha256, ok, lost, first_try, retries, seconds)\n"
    "   VALUES (NEW.run_id, NEW.port, k, NEW.time_utc, NEW.station, NEW.operator, NEW.port_by_path,\n"
    "    NEW.port_by_id, NEW.usb_serial, '', '', '', '', TRUE, FALSE, TRUE, 0, 0) RETURNING id INTO u;\n"
    "  END IF;\n"
    "  UPDATE units SET time_utc = least(time_utc, NEW.time_utc),\n"
    "   model = CASE WHEN model = '' THEN NEW.model ELSE model END,\n"
    "   device_file = CASE WHEN NEW.device_file <> '' AND (device_file = '' OR NEW.file_index = 0) THEN NEW.device_file ELSE device_file END,\n"
    "   pc_file = CASE WHEN NEW.pc_file <> '' AND (pc_file = '' OR NEW.file_index = 0) THEN NEW.pc_file ELSE pc_file END,\n"
    "   pc_sha256 = CASE WHEN NEW.pc_sha256 <> '' AND (pc_sha256 = '' OR NEW.file_index = 0) THEN NEW.pc_sha256 ELSE pc_sha256 END,\n"
    "   ok = ok AND NEW.ok, lost = lost OR NEW.device_file_lost, first_try = first_try AND NEW.tries = 1,\n"
    "   retries = retries + NEW.tries - 1, seconds = seconds + NEW.seconds,\n"
    "   failure = CASE WHEN failure IS NULL AND NOT NEW.ok THEN NEW.error ELSE failure END\n"
    "  WHERE id = u;\n"
    "  RETURN NULL;\n"
    " END $$;\n"
    "CREATE TRIGGER records_unit AFTER INSERT ON records FOR EACH ROW EXECUTE FUNCTION records_unit();\n",
};
// The loop below indexes kMigrations by version, so the array and the constant have to grow
// together: a step added without raising kHistorySchemaVersion, or the reverse, stops the build
// here.
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

}  // namespace

// Builds one script that serves an empty database and an older one alike, because each version's
// step is wrapped in its own test of schema_version. A database at version 1, for example, skips
// the first block (1 < 1 is false), runs the second, which records 2, and then the third, since 2
// < 3. One at version 3 skips them all.
std::string centralHistorySchemaSql() {
    const std::string version = std::to_string(kHistorySchemaVersion);
    // Order matters in this preamble. The lock is transaction-scoped, so it needs BEGIN before it
    // and is let go by COMMIT or a rollback. It is taken before schema_version is made or read, so
    // a second runner waits and then finds the first one's version rows instead of repeating the
    // steps. SET LOCAL lasts for this transaction too, and silences the notice that IF NOT EXISTS
    // gives when the table is there.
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
    // Steps go in rising order because each builds on the tables the earlier ones left: the second
    // alters records, which the first creates.
    for (int step = 0; step < kHistorySchemaVersion; ++step) {
        const std::string next = std::to_string(step + 1);
        sql += "-- Version " + next + ".\n";
        // On an empty schema_version max() is NULL, and NULL < 1 would not count as true, so
        // coalesce makes a new database version 0. The block is quoted with $schema$ rather than
        // $$ because the third step holds a function body that is itself quoted with $$; a step
        // must therefore not contain $schema$.
        sql += "DO $schema$ BEGIN\nIF (SELECT coalesce(max(version), 0) FROM schema_version) < " + next + " THEN\n";
        // The step's text is pasted into a PL/pgSQL IF, so each of its statements has to end with
        // its own semicolon.
        sql += kMigrations[step];
        // Index 2 is the step to version 3. The records already present are turned into units
        // once, inside the same IF, after the trigger exists. CREATE TRIGGER holds a lock that
        // keeps other sessions' inserts out of records until COMMIT, so no record slips in between
        // the trigger and this statement. The semicolon is added here.
        if (step == 2) sql += std::string(kUnitsOfRecords) + ";\n";
        // The version row is written in the same transaction as the step's changes, so a failure
        // undoes both and a later run starts again from the old version. Rows are added, not
        // updated, which is why the test above takes the maximum.
        sql += "INSERT INTO schema_version (version) VALUES (" + next + ");\nEND IF;\nEND $schema$;\n";
    }
    // The grants are printed as SQL comments, so running the script gives nobody any rights.
    // INSERT on records needs USAGE on its sequence because the BIGSERIAL id takes its default
    // from there. Writing units needs no grant, as the trigger function runs with its owner's
    // rights.
    sql +=
        "COMMIT;\n"
        "-- What a station's role needs to record and read, and no more (STATION: its name; a role that\n"
        "-- only reads needs the SELECTs alone):\n"
        "-- GRANT SELECT ON schema_version, units TO STATION;\n"
        "-- GRANT SELECT, INSERT ON records TO STATION;\n"
        "-- GRANT USAGE ON SEQUENCE records_id_seq TO STATION;\n";
    return sql;
}

}  // namespace scanlink
