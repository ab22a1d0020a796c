#include "history/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "history/stats.hpp"

namespace scanlink {

namespace {

// Any number, the same in every scanlink: the lock under which one station
// at a time makes or migrates the schema.
constexpr long long kSchemaLock = 0x5343414e48495354LL;  // "SCANHIST"
constexpr unsigned kTextOid = 25;

// The schema, one step per version, as in the SQLite file.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE records ("
    " id BIGSERIAL PRIMARY KEY,"
    " time_utc TEXT COLLATE \"C\" NOT NULL, utc_offset_min INTEGER NOT NULL DEFAULT 0,"
    " station TEXT NOT NULL DEFAULT '', operator TEXT NOT NULL DEFAULT '',"
    " command TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '',"
    " port TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',"
    " file_index INTEGER, device_file TEXT NOT NULL DEFAULT '',"
    " pc_file TEXT NOT NULL DEFAULT '', pc_size BIGINT, pc_sha256 TEXT COLLATE \"C\" NOT NULL DEFAULT '',"
    " ok BOOLEAN NOT NULL, error_code BIGINT, error TEXT NOT NULL DEFAULT '',"
    " tries INTEGER NOT NULL DEFAULT 1, seconds DOUBLE PRECISION NOT NULL DEFAULT 0,"
    " device_file_lost BOOLEAN NOT NULL DEFAULT FALSE);"
    "CREATE INDEX records_time ON records(time_utc);",
    // 1 -> 2
    "ALTER TABLE records ADD COLUMN uuid TEXT;"
    "UPDATE records SET uuid = gen_random_uuid()::text WHERE uuid IS NULL;"
    "ALTER TABLE records ALTER COLUMN uuid SET NOT NULL;"
    "CREATE UNIQUE INDEX records_uuid ON records(uuid);"
    "ALTER TABLE records ADD COLUMN port_by_path TEXT NOT NULL DEFAULT '',"
    " ADD COLUMN port_by_id TEXT NOT NULL DEFAULT '', ADD COLUMN usb_id TEXT NOT NULL DEFAULT '',"
    " ADD COLUMN usb_serial TEXT NOT NULL DEFAULT '', ADD COLUMN job_file TEXT NOT NULL DEFAULT '',"
    " ADD COLUMN job_sha256 TEXT NOT NULL DEFAULT '', ADD COLUMN run_id TEXT NOT NULL DEFAULT '',"
    " ADD COLUMN step TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX records_sha256 ON records(pc_sha256);",
    // 2 -> 3: the units (history/stats.hpp), kept by a trigger.
    "CREATE TABLE units ("
    " id BIGSERIAL PRIMARY KEY, run_id TEXT NOT NULL, port TEXT NOT NULL, command_key TEXT NOT NULL,"
    " time_utc TEXT COLLATE \"C\" NOT NULL, station TEXT NOT NULL, operator TEXT NOT NULL,"
    " port_by_path TEXT NOT NULL, port_by_id TEXT NOT NULL, usb_serial TEXT NOT NULL, model TEXT NOT NULL,"
    " device_file TEXT NOT NULL, pc_file TEXT NOT NULL, pc_sha256 TEXT COLLATE \"C\" NOT NULL,"
    " ok BOOLEAN NOT NULL, lost BOOLEAN NOT NULL, first_try BOOLEAN NOT NULL, retries BIGINT NOT NULL,"
    " seconds DOUBLE PRECISION NOT NULL, failure TEXT);"
    "CREATE INDEX units_of_run ON units(run_id, port, command_key);"
    "CREATE FUNCTION records_unit() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE"
    "  k TEXT := CASE WHEN NEW.run_id = '' THEN NEW.station || '|' || NEW.command || '|' || NEW.time_utc ELSE '' END;"
    "  u BIGINT;"
    " BEGIN"
    "  IF NEW.run_id = '' OR NEW.step <> 'link' THEN"
    "   SELECT max(id) INTO u FROM units WHERE run_id = NEW.run_id AND port = NEW.port AND command_key = k;"
    "  END IF;"
    "  IF u IS NULL THEN"
    "   INSERT INTO units (run_id, port, command_key, time_utc, station, operator, port_by_path, port_by_id,"
    "    usb_serial, model, device_file, pc_file, pc_sha256, ok, lost, first_try, retries, seconds)"
    "   VALUES (NEW.run_id, NEW.port, k, NEW.time_utc, NEW.station, NEW.operator, NEW.port_by_path,"
    "    NEW.port_by_id, NEW.usb_serial, '', '', '', '', TRUE, FALSE, TRUE, 0, 0) RETURNING id INTO u;"
    "  END IF;"
    "  UPDATE units SET time_utc = least(time_utc, NEW.time_utc),"
    "   model = CASE WHEN model = '' THEN NEW.model ELSE model END,"
    "   device_file = CASE WHEN NEW.device_file <> '' AND (device_file = '' OR NEW.file_index = 0) THEN NEW.device_file ELSE device_file END,"
    "   pc_file = CASE WHEN NEW.pc_file <> '' AND (pc_file = '' OR NEW.file_index = 0) THEN NEW.pc_file ELSE pc_file END,"
    "   pc_sha256 = CASE WHEN NEW.pc_sha256 <> '' AND (pc_sha256 = '' OR NEW.file_index = 0) THEN NEW.pc_sha256 ELSE pc_sha256 END,"
    "   ok = ok AND NEW.ok, lost = lost OR NEW.device_file_lost, first_try = first_try AND NEW.tries = 1,"
    "   retries = retries + NEW.tries - 1, seconds = seconds + NEW.seconds,"
    "   failure = CASE WHEN failure IS NULL AND NOT NEW.ok THEN NEW.error ELSE failure END"
    "  WHERE id = u;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER records_unit AFTER INSERT ON records FOR EACH ROW EXECUTE FUNCTION records_unit();",
};
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

// A result, cleared when it goes.
class Result {
public:
    explicit Result(PGresult* r = nullptr) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
    Result& operator=(Result&& other) noexcept {
        std::swap(r_, other.r_);
        return *this;
    }
    PGresult* get() const { return r_; }
    int rows() const { return PQntuples(r_); }
    bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
    std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }

private:
    PGresult* r_;
};

std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\t') c = ' ';
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    }
    return out;
}

class PostgresHistory final : public HistoryStore {
public:
    PostgresHistory(const std::string& url, int waitSeconds) : waitSeconds_(waitSeconds) {
        // The URL's own settings, and a bounded wait for the connection.
        const std::string timeout = std::to_string(waitSeconds);
        const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
        const char* values[] = {url.c_str(), timeout.c_str(), "scanlink", nullptr};
        conn_ = PQconnectdbParams(keys, values, 1);
        if (conn_ == nullptr) throw HistoryError("out of memory");
        // Every answer is awaited against a deadline (run()), never in a
        // call that could wait for ever on a server that stopped answering.
        if (PQstatus(conn_) != CONNECTION_OK || PQsetnonblocking(conn_, 1) != 0) {
            const std::string why = oneLine(PQerrorMessage(conn_));
            PQfinish(conn_);
            throw HistoryError(why);
        }
        try {
            migrate();
        } catch (...) {
            PQfinish(conn_);
            throw;
        }
    }
    ~PostgresHistory() override { PQfinish(conn_); }

    void append(const HistoryRecord& r) override {
        std::vector<std::string> v;
        std::vector<bool> isNull;
        auto add = [&](std::string text, bool null = false) {
            v.push_back(std::move(text));
            isNull.push_back(null);
        };
        add(r.uuid);
        add(r.timeUtc);
        add(std::to_string(r.utcOffsetMinutes));
        for (const std::string* t : {&r.station, &r.operatorName, &r.command, &r.version, &r.port, &r.portByPath,
                                     &r.portById, &r.usbId, &r.usbSerial, &r.model})
            add(*t);
        add(r.fileIndex ? std::to_string(*r.fileIndex) : "", !r.fileIndex);
        add(r.deviceFile);
        add(r.pcFile);
        add(r.pcSize ? std::to_string(*r.pcSize) : "", !r.pcSize);
        for (const std::string* t : {&r.pcSha256, &r.jobFile, &r.jobSha256, &r.runId, &r.step}) add(*t);
        add(r.ok ? "true" : "false");
        add(r.errorCode ? std::to_string(*r.errorCode) : "", !r.errorCode);
        add(r.error);
        add(std::to_string(r.tries));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.6f", r.seconds);
        add(seconds);
        add(r.deviceFileLost ? "true" : "false");
        std::vector<const char*> params;
        for (size_t i = 0; i < v.size(); ++i) params.push_back(isNull[i] ? nullptr : v[i].c_str());
        std::string sql = std::string("INSERT INTO records (") + kHistoryColumns + ") VALUES (";
        for (int i = 1; i <= kHistoryColumnCount; ++i) {
            sql += i > 1 ? ", $" : "$";
            sql += std::to_string(i);
        }
        // The record is there already (sent before, by this station or
        // another process of it): nothing changes.
        sql += ") ON CONFLICT (uuid) DO NOTHING";
        Result res = run(sql, static_cast<int>(params.size()), nullptr, params.data());
        check(res, PGRES_COMMAND_OK);
    }

    std::vector<HistoryRecord> query(const HistoryFilter& filter) override {
        std::vector<std::string> params;
        std::string sql = std::string("SELECT ") + kHistoryColumns + " FROM records" +
                          historyWhere(filter, SqlDialect::Postgres, params) + " ORDER BY time_utc DESC, id DESC";
        if (filter.limit > 0) sql += " LIMIT " + std::to_string(filter.limit);
        std::vector<const char*> values;
        std::vector<unsigned> types(params.size(), kTextOid);
        for (const std::string& p : params) values.push_back(p.c_str());
        Result res = run(sql, static_cast<int>(values.size()), reinterpret_cast<const Oid*>(types.data()),
                         values.data());
        check(res, PGRES_TUPLES_OK);
        std::vector<HistoryRecord> out;
        for (int row = 0; row < res.rows(); ++row) {
            HistoryRecord r;
            int c = 0;
            auto text = [&] { return res.text(row, c++); };
            r.uuid = text();
            r.timeUtc = text();
            r.utcOffsetMinutes = std::stoi(text());
            r.station = text();
            r.operatorName = text();
            r.command = text();
            r.version = text();
            r.port = text();
            r.portByPath = text();
            r.portById = text();
            r.usbId = text();
            r.usbSerial = text();
            r.model = text();
            if (!res.null(row, c)) r.fileIndex = std::stoi(res.text(row, c));
            ++c;
            r.deviceFile = text();
            r.pcFile = text();
            if (!res.null(row, c)) r.pcSize = std::stoull(res.text(row, c));
            ++c;
            r.pcSha256 = text();
            r.jobFile = text();
            r.jobSha256 = text();
            r.runId = text();
            r.step = text();
            r.ok = text() == "t";
            if (!res.null(row, c)) r.errorCode = std::stoll(res.text(row, c));
            ++c;
            r.error = text();
            r.tries = std::stoi(text());
            r.seconds = std::stod(text());
            r.deviceFileLost = text() == "t";
            out.push_back(std::move(r));
        }
        return out;
    }

    SqlDialect dialect() const override { return SqlDialect::Postgres; }

    std::vector<std::vector<std::string>> select(const std::string& sql,
                                                 const std::vector<std::string>& params) override {
        std::vector<const char*> values;
        std::vector<unsigned> types(params.size(), kTextOid);
        for (const std::string& p : params) values.push_back(p.c_str());
        Result res = run(sql, static_cast<int>(values.size()), reinterpret_cast<const Oid*>(types.data()),
                         values.data());
        check(res, PGRES_TUPLES_OK);
        std::vector<std::vector<std::string>> rows;
        const int columns = PQnfields(res.get());
        for (int row = 0; row < res.rows(); ++row) {
            std::vector<std::string>& cells = rows.emplace_back();
            for (int c = 0; c < columns; ++c) cells.push_back(res.text(row, c));
        }
        return rows;
    }

private:
    // Sends one command (with `count` parameters, or none: then the text
    // may hold several statements) and waits for its answer until the
    // deadline: a server that stops answering (stopped, a cable pulled)
    // fails the call after waitSeconds_ instead of holding the station.
    // The last result, as PQexec gives it; the first error when there is
    // one.
    Result run(const std::string& sql, int count = 0, const Oid* types = nullptr,
               const char* const* values = nullptr) {
        const int sent = count == 0 && values == nullptr
                             ? PQsendQuery(conn_, sql.c_str())
                             : PQsendQueryParams(conn_, sql.c_str(), count, types, values, nullptr, nullptr, 0);
        if (sent == 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds_);
        for (int flushed; (flushed = PQflush(conn_)) != 0;) {
            if (flushed < 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
            await(POLLOUT | POLLIN, deadline);
            if (PQconsumeInput(conn_) == 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
        }
        Result last, failed;
        while (true) {
            while (PQisBusy(conn_) != 0) {
                await(POLLIN, deadline);
                if (PQconsumeInput(conn_) == 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
            }
            PGresult* r = PQgetResult(conn_);
            if (r == nullptr) break;
            const ExecStatusType status = PQresultStatus(r);
            Result next(r);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failed.get() == nullptr)
                failed = std::move(next);
            else
                last = std::move(next);
        }
        if (failed.get() != nullptr) return failed;
        if (last.get() == nullptr) throw HistoryError(oneLine(PQerrorMessage(conn_)));
        return last;
    }
    // Waits for the connection's socket until the deadline.
    void await(short events, std::chrono::steady_clock::time_point deadline) {
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw HistoryError("the server did not answer within " + std::to_string(waitSeconds_) + " s");
            pollfd fd{PQsocket(conn_), events, 0};
            if (fd.fd < 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR) throw HistoryError("cannot wait for the server's answer");
        }
    }
    void check(const Result& res, ExecStatusType want) {
        if (PQresultStatus(res.get()) != want) throw HistoryError(oneLine(PQresultErrorMessage(res.get())));
    }
    void exec(const std::string& sql) {
        Result res = run(sql);
        const ExecStatusType s = PQresultStatus(res.get());
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw HistoryError(oneLine(PQresultErrorMessage(res.get())));
    }
    int version() {
        Result res = run("SELECT coalesce(max(version), 0) FROM schema_version");
        check(res, PGRES_TUPLES_OK);
        return std::stoi(res.text(0, 0));
    }
    void migrate() {
        exec("BEGIN");
        try {
            // One station at a time makes or migrates the schema.
            exec("SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLock) + ")");
            exec("SET LOCAL client_min_messages = warning");
            exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            const int v = version();
            if (v > kHistorySchemaVersion)
                throw HistoryError("the central history was made by a newer scanlink (schema version " +
                                   std::to_string(v) + ", this one knows up to " +
                                   std::to_string(kHistorySchemaVersion) + ")");
            for (int step = v; step < kHistorySchemaVersion; ++step) {
                exec(kMigrations[step]);
                if (step == 2) exec(kUnitsOfRecords);
                exec("INSERT INTO schema_version (version) VALUES (" + std::to_string(step + 1) + ")");
            }
            exec("COMMIT");
        } catch (...) {
            try {
                run("ROLLBACK");
            } catch (const HistoryError&) {
                // The connection is closed with the object: the server
                // rolls the transaction back itself.
            }
            throw;
        }
    }

    int waitSeconds_;
    PGconn* conn_ = nullptr;
};

}  // namespace

bool centralHistoryAvailable() { return true; }

std::string centralHistoryUnavailable() { return {}; }

std::unique_ptr<HistoryStore> openCentralHistory(const std::string& url, int waitSeconds) {
    return std::make_unique<PostgresHistory>(url, waitSeconds);
}

}  // namespace scanlink
