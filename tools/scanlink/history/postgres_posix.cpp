/*
 * Keeps the history in PostgreSQL through libpq's asynchronous calls, so that every wait on the
 * socket goes through await() and ends at a deadline. The constructor connects and brings the
 * schema up to date, so a store that exists is ready for use. After that, append, query and select
 * each build one parameterised statement, send it through run() and test the result with check().
 * Values are sent and received as text. Failures leave as HistoryError, with libpq's message
 * brought onto one line, or as HistoryNoAnswer when the time is up. One connection is shared by
 * all calls, so a command has to be read to its end before the next is sent.
 */
#include "history/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "history/stats.hpp"

namespace scanlink {

namespace {

// Given as the type of each parameter in query and select, so the server does not infer one from
// the context. The SQL has to convert wherever it compares with something other than text.
constexpr unsigned kTextOid = 25;

// A result, cleared when it goes.
class Result {
public:
    explicit Result(PGresult* r = nullptr) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& other) noexcept : r_(other.r_) { other.r_ = nullptr; }
    // Swapping hands the old result to the other object, whose destructor clears it.
    Result& operator=(Result&& other) noexcept {
        std::swap(r_, other.r_);
        return *this;
    }
    PGresult* get() const { return r_; }
    int rows() const { return PQntuples(r_); }
    bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
    // A NULL cell reads as an empty string, so where the difference matters null() has to be asked
    // first.
    std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }

private:
    PGresult* r_;
};

// Makes libpq's messages, which end in a newline and may span several lines, fit into one: "FATAL:
// no entry\n" becomes "FATAL: no entry".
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
    PostgresHistory(const std::string& location, int waitSeconds, CentralWait wait) : waitSeconds_(waitSeconds) {
        // The clock starts before the connection is begun, so connecting uses up part of the same
        // time as the queries. In the other mode until_ stays at its maximum and never limits
        // anything.
        if (wait == CentralWait::AllTogether) until_ = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        // The location's own settings (a URL or key=value pairs).
        const std::string conninfo = centralHistoryConnection(location);
        const char* keys[] = {"dbname", "application_name", nullptr};
        const char* values[] = {conninfo.c_str(), "scanlink", nullptr};
        // The last argument makes libpq expand dbname as a whole connection string. Later keys
        // override earlier ones, so application_name is "scanlink" even if the location sets
        // another.
        conn_ = PQconnectStartParams(keys, values, 1);
        if (conn_ == nullptr) throw HistoryError("out of memory");
        try {
            connect();
            migrate();
        } catch (...) {
            // The destructor does not run when a constructor throws, so the connection has to be
            // closed here.
            PQfinish(conn_);
            throw;
        }
    }
    ~PostgresHistory() override { PQfinish(conn_); }

    // The values are added in the order of kHistoryColumns, and there must be kHistoryColumnCount
    // of them, because the placeholders are numbered from that count. A column added to the schema
    // needs its place here and in query().
    void append(const HistoryRecord& r) override {
        std::vector<std::string> v;
        std::vector<bool> isNull;
        // Keeps a null flag beside each text, so that an absent number is stored as NULL and stays
        // distinct from 0 or an empty string.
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
        // A fixed format with six decimals: 2.5 is sent as 2.500000.
        std::snprintf(seconds, sizeof seconds, "%.6f", r.seconds);
        add(seconds);
        add(r.deviceFileLost ? "true" : "false");
        std::vector<const char*> params;
        // The pointers are collected only once v is complete, since growing the vector can move
        // the strings and leave earlier pointers dangling. A null pointer is how libpq is given an
        // SQL NULL.
        for (size_t i = 0; i < v.size(); ++i) params.push_back(isNull[i] ? nullptr : v[i].c_str());
        std::string sql = std::string("INSERT INTO records (") + kHistoryColumns + ") VALUES (";
        for (int i = 1; i <= kHistoryColumnCount; ++i) {
            sql += i > 1 ? ", $" : "$";
            sql += std::to_string(i);
        }
        // The record is there already (sent before, by this station or
        // another process of it): nothing changes.
        sql += ") ON CONFLICT (uuid) DO NOTHING";
        // No types are passed, so the server takes each parameter's type from the column it is
        // inserted into.
        Result res = run(sql, static_cast<int>(params.size()), nullptr, params.data());
        check(res, PGRES_COMMAND_OK);
    }

    std::vector<HistoryRecord> query(const HistoryFilter& filter) override {
        std::vector<std::string> params;
        // historyWhere adds its values to params as it writes the condition, so the filter's
        // values travel beside the SQL and not inside it. The id settles the order of records with
        // the same time.
        std::string sql = std::string("SELECT ") + kHistoryColumns + " FROM records" +
                          historyWhere(filter, SqlDialect::Postgres, params) + " ORDER BY time_utc DESC, id DESC";
        // A limit of 0 or less means all matching records.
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
            // Reads the next cell and moves on, so the assignments below have to follow
            // kHistoryColumns exactly. Nullable columns test the cell first and advance c
            // themselves, whether or not there was a value.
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
            // PostgreSQL writes booleans as "t" and "f" in its text format.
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
            // NULL cells arrive as empty strings, so callers cannot tell the two apart.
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
        // The choice matters for the schema script: PQsendQuery accepts several statements in one
        // text, PQsendQueryParams just one.
        const int sent = count == 0 && values == nullptr
                             ? PQsendQuery(conn_, sql.c_str())
                             : PQsendQueryParams(conn_, sql.c_str(), count, types, values, nullptr, nullptr, 0);
        if (sent == 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
        // One deadline covers the rest of the sending and all results of this command, so a server
        // that answers in small pieces cannot extend it.
        const auto deadline = nextDeadline();
        for (int flushed; (flushed = PQflush(conn_)) != 0;) {
            if (flushed < 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
            // Input is awaited as well as room to write: a server that is itself blocked sending
            // to us would not read on until its data is taken, and both sides would wait.
            await(POLLOUT | POLLIN, deadline);
            if (PQconsumeInput(conn_) == 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
        }
        Result last, failed;
        while (true) {
            // PQgetResult would block while libpq is busy, so it is called only once a whole
            // result has arrived.
            while (PQisBusy(conn_) != 0) {
                await(POLLIN, deadline);
                if (PQconsumeInput(conn_) == 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
            }
            PGresult* r = PQgetResult(conn_);
            // Null marks the end of the command. Leaving earlier, even after an error, would make
            // the next send fail because a command is still in progress.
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
    // The deadline of the next wait: waitSeconds_ on, or the end of the
    // whole wait when that comes first.
    std::chrono::steady_clock::time_point nextDeadline() const {
        // With 10 s per answer and 4 s left of the whole wait, the result is 4 s from now.
        return std::min(std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds_), until_);
    }
    // The connection, made step by step (PQconnectPoll) against the
    // deadline: a server that accepts and never answers (its processes
    // stopped, a silent peer) is given up on at the deadline, whichever of
    // its addresses libpq is trying.
    void connect() {
        const auto deadline = nextDeadline();
        if (PQstatus(conn_) == CONNECTION_BAD) throw HistoryError(oneLine(PQerrorMessage(conn_)));
        // libpq asks for the first wait to be for writing, before PQconnectPoll is called at all;
        // from then on each call says what to wait for next.
        for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING; polled != PGRES_POLLING_OK;
             polled = PQconnectPoll(conn_)) {
            if (polled == PGRES_POLLING_FAILED) throw HistoryError(oneLine(PQerrorMessage(conn_)));
            await(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        }
        // Every answer is awaited against a deadline (run()), never in a
        // call that could wait for ever on a server that stopped answering.
        if (PQsetnonblocking(conn_, 1) != 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
    }
    // Waits for the connection's socket until the deadline.
    void await(short events, std::chrono::steady_clock::time_point deadline) {
        while (true) {
            // Worked out anew on each pass, so a wait interrupted by a signal goes on with the
            // time that is left and does not start over.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw HistoryNoAnswer("the server did not answer within " + std::to_string(waitSeconds_) + " s");
            // The socket is asked for each time, because libpq may change it while it tries
            // another address.
            pollfd fd{PQsocket(conn_), events, 0};
            if (fd.fd < 0) throw HistoryError(oneLine(PQerrorMessage(conn_)));
            const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            // This includes an error or hang-up on the socket; the libpq call that follows finds
            // and reports it.
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR) throw HistoryError("cannot wait for the server's answer");
        }
    }
    void check(const Result& res, ExecStatusType want) {
        if (PQresultStatus(res.get()) != want) throw HistoryError(oneLine(PQresultErrorMessage(res.get())));
    }
    // Accepts rows as well as plain success, since the last statement of a script may be either.
    void exec(const std::string& sql) {
        Result res = run(sql);
        const ExecStatusType s = PQresultStatus(res.get());
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw HistoryError(oneLine(PQresultErrorMessage(res.get())));
    }
    // The schema's version; 0 when there is none. Only read: a role that
    // may not make tables reads it too.
    int version() {
        // to_regclass gives NULL for a missing table instead of an error, so a new database is
        // told apart without a failed statement.
        Result there = run("SELECT to_regclass('schema_version') IS NOT NULL");
        check(there, PGRES_TUPLES_OK);
        if (there.text(0, 0) != "t") return 0;
        // An existing but empty table also counts as version 0.
        Result res = run("SELECT coalesce(max(version), 0) FROM schema_version");
        check(res, PGRES_TUPLES_OK);
        return std::stoi(res.text(0, 0));
    }
    void refuseNewer(int v) {
        if (v > kHistorySchemaVersion)
            throw HistoryError("the central history was made by a newer scanlink (schema version " +
                               std::to_string(v) + ", this one knows up to " +
                               std::to_string(kHistorySchemaVersion) + ")");
    }
    // A current schema is left alone; an older one (or none) is migrated
    // forward by the SQL that --print-schema prints, in its transaction.
    void migrate() {
        const int v = version();
        if (v == kHistorySchemaVersion) return;
        refuseNewer(v);
        try {
            exec(centralHistorySchemaSql());
        } catch (const HistoryError& e) {
            try {
                // A failure inside the script leaves its transaction open and aborted, and the
                // server would refuse further commands until it is rolled back.
                run("ROLLBACK");
            } catch (const HistoryError&) {
                // The connection is closed with the object: the server
                // rolls the transaction back itself.
            }
            const std::string why = e.what();
            // Only a refusal of rights gets the advice for an administrator. A timeout is passed
            // on with its own type, so callers can still tell it from other errors.
            if (dynamic_cast<const HistoryNoAnswer*>(&e) != nullptr || why.find("permission denied") == std::string::npos)
                throw;
            throw HistoryError(why + " (this role may not make the history's tables: an administrator makes them "
                                     "once with the SQL of scanlink history --print-schema)");
        }
        // Another station's newer scanlink may have migrated it meanwhile.
        refuseNewer(version());
    }

    int waitSeconds_;
    std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::time_point::max();
    PGconn* conn_ = nullptr;
};

}  // namespace

bool centralHistoryAvailable() { return true; }

std::string centralHistoryUnavailable() { return {}; }

std::unique_ptr<HistoryStore> openCentralHistory(const std::string& location, int waitSeconds, CentralWait wait) {
    // Connecting and migrating happen in the constructor, so its exceptions reach the caller and
    // no half-open store is returned.
    return std::make_unique<PostgresHistory>(location, waitSeconds, wait);
}

}  // namespace scanlink
