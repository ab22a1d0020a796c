// How long `scanlink stats --by cradle` takes on a large history: a record
// generator writes N records (default 1,000,000) of job runs and single
// commands on 4 stations of 12 cradles each, a month long, into a SQLite
// file, and into a PostgreSQL server of the bench's own (initdb in a
// temporary folder, on the loopback address; skipped with a message where
// no server programs are installed). Each is timed three times as a child
// process, and the median printed.
//
//   stats_bench [RECORDS [FILE]]   (FILE: where the SQLite history is made and kept)
#include <sqlite3.h>

#include <cstdlib>
#include <glob.h>
#include <iostream>
#include <random>
#include <sstream>

#include "bench_support.hpp"
#include "history/query.hpp"
#include "history/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using scanlink::HistoryRecord;

constexpr int kStations = 4, kCradles = 12;
// The names are also tested in next(): link and clock carry no file fields, and only a step whose
// name begins with write can lose the device's file.
const char* const kSteps[] = {"link", "write Q580.EXE", "verify Q580.EXE", "clock"};

// Records in the order a history gets them: passes of a watch on every
// cradle of a station, each pass its four steps; one unit in twenty a single
// command. One cradle (station 1, cradle 7) fails five times as often.
class Generator {
public:
    explicit Generator(uint32_t randomStart) : random_(randomStart) {}

    // Appends one unit to `out`: a single command's record, or a pass of one to four records that
    // ends at its first failed step.
    void next(std::vector<HistoryRecord>& out) {
        const int station = pick(kStations), cradle = pick(kCradles);
        const bool bad = station == 1 && cradle == 7;
        HistoryRecord base;
        base.station = "line" + std::to_string(station);
        base.operatorName = "op" + std::to_string(pick(6));
        base.version = "1.0.0";
        base.port = "/dev/ttyUSB" + std::to_string(cradle);
        base.portByPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1." + std::to_string(cradle + 1) + ":1.0-port0";
        base.usbId = "0403:6001";
        base.usbSerial = "FT" + std::to_string(station * 100 + cradle);
        base.model = pick(4) == 0 ? "K410" : "Q580";
        // Three different hashes in all: 64 times the digit 0, 1 or 2.
        base.pcSha256 = std::string(64, "0123456789abcdef"[pick(3)]);
        // The clock moves on 500 to 4499 ms a unit, while one step can take over 9 s, so passes
        // overlap and the records' times are not strictly ascending.
        timeMs_ += 500 + pick(4000);
        if (pick(20) == 0) {
            HistoryRecord r = base;
            r.command = "write";
            step(r, bad, 0.02);
            r.fileIndex = 0;
            r.deviceFile = "Q580.EXE";
            r.pcFile = "program.bin";
            out.push_back(std::move(r));
            return;
        }
        // Passes on a station share a run id until a 1 in 200 draw replaces it; the empty test
        // gives the station its first one.
        if (pick(200) == 0 || runs_[station].empty()) runs_[station] = uuid();
        int64_t at = timeMs_;
        for (const char* name : kSteps) {
            HistoryRecord r = base;
            r.command = "run";
            r.step = name;
            r.runId = runs_[station];
            r.jobFile = "line.toml";
            // Set before step(), which fills in the time only where it is still empty, as it is
            // for a single command.
            r.timeUtc = scanlink::utcText(at);
            step(r, bad, 0.01);
            if (r.step != "link" && r.step != "clock") {
                r.fileIndex = 0;
                r.deviceFile = "Q580.EXE";
                r.pcFile = "program.bin";
            } else {
                // These steps send no file, so the hash copied from `base` must go.
                r.pcSha256.clear();
            }
            if (!r.ok && r.step.rfind("write", 0) == 0) r.deviceFileLost = pick(3) == 0;
            // The next step starts 1 ms after this one ends: one of 2.5 s puts it 2501 ms later.
            at += int64_t(r.seconds * 1000) + 1;
            const bool ended = !r.ok;
            out.push_back(std::move(r));
            if (ended) break;
        }
    }

private:
    // A number from 0 to n - 1, both included, so n must be at least 1. Each call draws from the
    // shared random_, so adding or moving a call changes all the records that follow.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    // A version 4 UUID from the generator's own numbers (a run is repeatable).
    std::string uuid() {
        char text[40];
        const uint64_t a = random_(), b = random_(), c = random_();
        // The masks keep each group to its width, so the text is 36 characters and fits with its
        // end mark. The 4 is the version digit; 0x8000 with 14 random bits makes the fourth group
        // begin with 8, 9, a or b.
        std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx", (unsigned long long)(a & 0xffffffff),
                      (unsigned long long)(b & 0xffff), (unsigned long long)((b >> 16) & 0xfff),
                      (unsigned long long)(0x8000 | (c & 0x3fff)), (unsigned long long)(a ^ (c << 20)) & 0xffffffffffffULL);
        return text;
    }
    // Fills in what differs from record to record: id, time, tries, outcome and duration.
    // `failing` is the chance of failure on an ordinary cradle: 0.01 gives 1 % there and 5 % on
    // the bad one.
    void step(HistoryRecord& r, bool bad, double failing) {
        r.uuid = uuid();
        if (r.timeUtc.empty()) r.timeUtc = scanlink::utcText(timeMs_);
        const double p = bad ? failing * 5 : failing;
        // A second try is three times as likely as a failure: 3 % of steps at p = 0.01, 15 % at
        // 0.05. A failure below overrides it with 3 tries.
        r.tries = std::uniform_real_distribution<double>(0, 1)(random_) < 3 * p ? 2 : 1;
        r.ok = std::uniform_real_distribution<double>(0, 1)(random_) >= p;
        if (!r.ok) {
            r.tries = 3;
            r.error = pick(2) == 0 ? "no answer from the scanner" : "the link broke off (error 0x88)";
            // 136 is the 0x88 of the second message; both messages get it.
            r.errorCode = 136;
        }
        r.seconds = 0.2 + std::uniform_real_distribution<double>(0, 1)(random_) * 9;
    }
    std::mt19937_64 random_;
    int64_t timeMs_ = 1'796'000'000'000;  // December 2026
    std::string runs_[kStations];
};

std::vector<HistoryRecord> generate(size_t count) {
    Generator g(20261215);
    std::vector<HistoryRecord> records;
    // The last unit starts below `count` and adds at most four records, so the list passes it by
    // three at most; the room reserved here avoids a reallocation.
    records.reserve(count + 8);
    while (records.size() < count) g.next(records);
    // Cuts the overshoot, which may leave the last pass without its final steps.
    records.resize(count);
    return records;
}

bool fillSqlite(const fs::path& file, const std::vector<HistoryRecord>& records) {
    { scanlink::SqliteHistory made(file, scanlink::SqliteHistory::Mode::Write); }
    // The history object above is gone by now, so only this connection has the file open while the
    // rows go in.
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    // Values are bound by position: the order of kHistoryColumns, the number of question marks and
    // the 28 binds in the loop must change together.
    const std::string sql = std::string("INSERT INTO records (") + scanlink::kHistoryColumns +
                            ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    for (const HistoryRecord& r : records) {
        // SQLite counts parameters from 1. Every bind moves `c` on, the null ones too, so an
        // absent optional value does not shift the columns after it.
        int c = 1;
        auto text = [&](const std::string& t) { sqlite3_bind_text(s, c++, t.c_str(), int(t.size()), SQLITE_TRANSIENT); };
        auto number = [&](int64_t v) { sqlite3_bind_int64(s, c++, v); };
        text(r.uuid);
        text(r.timeUtc);
        number(r.utcOffsetMinutes);
        for (const std::string* t : {&r.station, &r.operatorName, &r.command, &r.version, &r.port, &r.portByPath,
                                     &r.portById, &r.usbId, &r.usbSerial, &r.model})
            text(*t);
        if (r.fileIndex) number(*r.fileIndex); else sqlite3_bind_null(s, c++);
        text(r.deviceFile);
        text(r.pcFile);
        if (r.pcSize) number(int64_t(*r.pcSize)); else sqlite3_bind_null(s, c++);
        for (const std::string* t : {&r.pcSha256, &r.jobFile, &r.jobSha256, &r.runId, &r.step}) text(*t);
        number(r.ok ? 1 : 0);
        if (r.errorCode) number(*r.errorCode); else sqlite3_bind_null(s, c++);
        text(r.error);
        number(r.tries);
        sqlite3_bind_double(s, c++, r.seconds);
        number(r.deviceFileLost ? 1 : 0);
        if (sqlite3_step(s) != SQLITE_DONE) return false;
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(s);
    }
    // Finalized before the close, since sqlite3_close refuses while a statement is open.
    sqlite3_finalize(s);
    // ANALYZE gathers the statistics the query planner uses, so the timed queries run on a
    // prepared file.
    const bool ok = sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Three timed runs of `scanlink stats --by cradle --history LOCATION`; the
// median in seconds, or a negative number when it failed.
double timeStats(const std::string& location, const fs::path& dir) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = bench::spawn({bench::program("scanlink"), "--history", location, "stats", "--by", "cradle"},
                                       dir / "stats.txt");
        // The two minutes count from before the spawn, as the measured time does; that time
        // includes starting the process and waitFor's 1 ms polling.
        const auto w = bench::waitFor(pid, start + std::chrono::minutes(2));
        // The raw wait status is 0 only for a normal exit with code 0. One failed run discards the
        // times already taken.
        if (!w || w->status != 0) return -1;
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return bench::median(times);
}

// The folder of the last match, or an empty string when there is none. glob sorts its matches as
// text, so with 15 and 16 installed 16 is taken.
std::string pgBin() {
    glob_t found{};
    std::string best;
    if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) best = fs::path(found.gl_pathv[i]).parent_path().string();
    ::globfree(&found);
    return best;
}

// The result is 0 only when the command ran and succeeded. The text goes through a shell, hence
// the single quotes that callers put around paths.
int sh(const std::string& command) { return std::system(command.c_str()); }

// The records into a PostgreSQL server of the bench's own; the median time,
// or nothing when there is no server to start.
std::optional<double> postgres(const std::vector<HistoryRecord>& records, const fs::path& dir) {
    const std::string bin = pgBin();
    if (bin.empty()) {
        std::cout << "PostgreSQL: skipped (no server programs under /usr/lib/postgresql/*/bin)\n";
        return std::nullopt;
    }
    const fs::path data = dir / "pg" / "data";
    fs::create_directories(data.parent_path());
    // The server refuses to run as root: nobody, owning its folder.
    std::string as;
    if (::geteuid() == 0) {
        // mkdtemp makes the scratch folder for its owner alone, so it is opened to let user 65534
        // reach the server's folder inside.
        sh("chown 65534:65534 '" + data.parent_path().string() + "' && chmod 755 '" + dir.string() + "'");
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
    }
    // Between 20000 and 39999, taken from the process id, so that benches running together seldom
    // meet: process 45123 gets 25123.
    const int port = 20000 + int(::getpid() % 20000);
    // Stands before `as` in each command: the shell changes folder first, and the variable then
    // applies to the program started, through setpriv or directly.
    const std::string env = "cd '" + data.parent_path().string() + "' && LC_ALL=C ";
    // initdb creates the user `scan` that the URL below names. pg_ctl's -w waits up to 60 s until
    // the server accepts connections, so scanlink can connect right after. fsync is off because
    // the data is thrown away.
    if (sh(env + as + bin + "/initdb -D '" + data.string() + "' -U scan -A trust -E UTF8 --no-locale --no-sync >/dev/null") != 0 ||
        sh(env + as + bin + "/pg_ctl -D '" + data.string() + "' -l '" + (data.parent_path() / "log").string() +
           "' -w -t 60 -o \"-p " + std::to_string(port) +
           " -c listen_addresses=127.0.0.1 -c unix_socket_directories='' -c fsync=off\" start >/dev/null") != 0) {
        std::cout << "PostgreSQL: the server did not start\n";
        return std::nullopt;
    }
    const std::string url = "postgresql://scan@127.0.0.1:" + std::to_string(port) + "/postgres";
    double seconds = -1;
    {
        // The schema, made by scanlink (a history with no records yet).
        const pid_t made = bench::spawn({bench::program("scanlink"), "--history", url, "history"}, dir / "made.txt");
        // The outcome is not looked at here: if the table was not made, the \copy below fails and
        // is reported.
        bench::waitFor(made, std::chrono::steady_clock::now() + std::chrono::minutes(1));
        const fs::path csv = dir / "records.csv";
        {
            std::ofstream out(csv, std::ios::binary);
            // Parts of 100,000 keep only one part's CSV text in memory: 250,000 records go out in
            // three, the last of 50,000.
            for (size_t at = 0; at < records.size(); at += 100000) {
                const std::vector<HistoryRecord> part(records.begin() + long(at),
                                                      records.begin() + long(std::min(records.size(), at + 100000)));
                std::string text = scanlink::historyCsv(part);
                // Every part's text begins with the header line; only the first part keeps it, as
                // \copy skips a single one.
                if (at > 0) text.erase(0, text.find("\r\n") + 2);
                out << text;
            }
        }
        sh("chmod 644 '" + csv.string() + "'");
        // In CSV an empty unquoted field reads as null. The text columns listed here get an empty
        // string instead, as in the SQLite file; columns not listed, such as the optional numbers,
        // still become null.
        const std::string copy =
            std::string("\\copy records (") + scanlink::kHistoryColumns +
            ") FROM '" + csv.string() +
            "' WITH (FORMAT csv, HEADER true, FORCE_NOT_NULL (uuid, time_utc, station, operator, command, version, "
            "port, port_by_path, port_by_id, usb_id, usb_serial, model, device_file, pc_file, pc_sha256, job_file, "
            "job_sha256, run_id, step, error))";
        // Two -c options, because a backslash command cannot share one with SQL, and VACUUM must
        // run outside a transaction. ON_ERROR_STOP makes a failed load show in psql's exit code.
        if (sh(bin + "/psql -q -X -v ON_ERROR_STOP=1 '" + url + "' -c \"" + copy + "\" -c 'VACUUM ANALYZE records'") == 0)
            seconds = timeStats(url, dir);
        else
            std::cout << "PostgreSQL: the records could not be loaded\n";
    }
    // Reached whether or not the load worked, so the server is asked to stop before main's
    // ScratchDir removes the data folder under it.
    sh(env + as + bin + "/pg_ctl -D '" + data.string() + "' -w -t 60 -m fast stop >/dev/null");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t count = argc > 1 ? size_t(std::stoull(argv[1])) : 1'000'000;
    bench::ScratchDir dir("scanlink-stats-bench");
    if (!dir.ok()) return 1;
    const auto started = std::chrono::steady_clock::now();
    const std::vector<HistoryRecord> records = generate(count);
    const fs::path file = argc > 2 ? fs::path(argv[2]) : dir.path() / "history.sqlite3";
    // A file left from an earlier run would keep its records, and the new ones would be added to
    // them.
    if (argc > 2) fs::remove(file);
    if (!fillSqlite(file, records)) {
        std::cout << "cannot write the SQLite file\n";
        return 1;
    }
    std::cout << "records: " << count << " (made in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s)\n";
    const double sqlite = timeStats(file.string(), dir.path());
    // Read before postgres() runs, whose timeStats writes over the same stats.txt.
    std::ifstream shown(dir.path() / "stats.txt");
    std::cout << shown.rdbuf() << "\n";
    std::cout << "SQLite: scanlink stats --by cradle: " << sqlite << " s (median of 3; target: within 1 s)\n";
    if (const auto pg = postgres(records, dir.path()))
        std::cout << "PostgreSQL: scanlink stats --by cradle: " << *pg << " s (median of 3; target: within 1 s)\n";
    return 0;
}
