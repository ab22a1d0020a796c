// The station's SQLite history: a new file, a file of schema version 1 made
// as the first recording scanlink made it, the filters, sharing one file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "history/writer.hpp"
#include "commands/history_command.hpp"
#include "history/sqlite.hpp"

// Filters name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using scanlink::HistoryError;
using scanlink::HistoryFilter;
using scanlink::HistoryRecord;
using scanlink::SqliteHistory;

class TempFolder {
public:
    TempFolder() {
        path_ = fs::temp_directory_path() / ("scan-history-" + std::to_string(std::random_device{}()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

HistoryRecord record(const std::string& time, const std::string& port, const std::string& model,
                     const std::string& pcFile, const std::string& sha, bool ok) {
    HistoryRecord r;
    r.uuid = scanlink::newUuid();
    r.timeUtc = time;
    r.utcOffsetMinutes = 60;
    r.station = "line-1";
    r.operatorName = "ana";
    r.command = "write";
    r.version = "1.0.0";
    r.port = port;
    r.model = model;
    r.fileIndex = 0;
    r.deviceFile = model + ".EXE";
    r.pcFile = pcFile;
    r.pcSize = 9000;
    r.pcSha256 = sha;
    r.ok = ok;
    if (!ok) {
        r.errorCode = 0x88;
        r.error = "the device refused the block";
    }
    return r;
}

void sql(const fs::path& file, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

const std::string kShaA = std::string(64, 'a');
const std::string kShaB = "b0" + std::string(62, '1');

TEST(CentralHistoryUrl, APasswordOnTheCommandLineIsFoundWhereverTheUrlPutsIt) {
    const std::pair<const char*, bool> cases[] = {
        {"postgresql://line1@db.local/factory", false},
        {"postgresql://line1:s3cret@db.local/factory", true},
        {"postgres://line1:@db.local/factory", true},
        {"postgresql://db.local:5432/factory", false},                     // a port, no user
        {"postgresql://line1@db.local:5432/factory?sslmode=require", false},
        {"postgresql://db.local/factory?user=line1&password=s3cret", true},
        {"postgresql://db.local/factory?password=", true},
        {"postgresql:///factory?host=/run/postgresql", false},
        {"postgresql://db.local/factory?passwordless=1", false},
        {"/srv/line1:with:colons@x.sqlite3", false},                       // a file, not a URL
        {"POSTGRESQL://u:pw@db.local/factory", true},                      // the scheme in any case
        {"Postgres://db.local/factory?password=s3cret", true},
        {"postgresql://db.local/factory?pass%77ord=s3cret", true},         // libpq decodes the key
        {"POSTGRESQL://u@db.local/factory", false},
        {"host=db password=x dbname=f", true},                             // libpq's key=value pairs
        {"  host = db  password = 'a b\\' c'  dbname=f", true},
        {"host=db dbname=f password='not closed", true},
        {"host=db user=line1 dbname=factory", false},
        {"host=db dbname='my password=x'", false},                         // a value, not a key
        {"x=1 y=password.sqlite3", false},                                 // no key of libpq's: a file
    };
    for (const auto& [url, has] : cases) EXPECT_EQ(scanlink::centralHistoryHasPassword(url), has) << url;
}

// What the command line says when it refuses a password: the same sentence
// for both forms, naming the form.
TEST(CentralHistoryUrl, APasswordIsRefusedInTheSameWordsInAUrlAndInAConnectionString) {
    const std::string tail = " carries a password, which every user of this machine can read on the command "
                             "line: put it in ~/.pgpass (or PGPASSFILE, PGPASSWORD)";
    EXPECT_EQ(scanlink::centralHistoryPasswordRefusal("postgresql://u:pw@db/f"), "the history's URL" + tail);
    EXPECT_EQ(scanlink::centralHistoryPasswordRefusal("POSTGRESQL://u:pw@db/f"), "the history's URL" + tail);
    EXPECT_EQ(scanlink::centralHistoryPasswordRefusal("host=db password=x dbname=f"),
              "the history's connection string" + tail);
    EXPECT_EQ(scanlink::centralHistoryPasswordRefusal("postgresql://u@db/f"), "");
    EXPECT_EQ(scanlink::centralHistoryPasswordRefusal("host=db dbname=f"), "");
    EXPECT_EQ(scanlink::centralHistoryPasswordRefusal("/srv/password=x.sqlite3"), "");
}

// Which --history values are a central database (and what libpq is
// given for them), and which are files.
TEST(CentralHistoryUrl, AUrlInAnyCaseAndKeyValuePairsAreCentralAndFilesAreNot) {
    struct Case {
        const char* location;
        bool central;
        const char* libpq;  // what libpq is given, for a central one
    };
    const Case cases[] = {
        {"postgresql://line1@db/factory", true, "postgresql://line1@db/factory"},
        {"postgres://line1@db/factory", true, "postgres://line1@db/factory"},
        {"POSTGRESQL://line1@DB/Factory", true, "postgresql://line1@DB/Factory"},
        {"PostGres://db/f", true, "postgres://db/f"},
        {"host=db dbname=factory", true, "host=db dbname=factory"},
        {" dbname = factory", true, " dbname = factory"},
        {"service=line1", true, "service=line1"},
        {"/srv/line1.sqlite3", false, ""},
        {"history.sqlite3", false, ""},
        {"C:\\data\\h=1.sqlite3", false, ""},
        {"/srv/host=db.sqlite3", false, ""},
        {"x=1.sqlite3", false, ""},               // a key that libpq does not know: a file's name
        {"postgresql:/db", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scanlink::isCentralHistory(c.location), c.central) << c.location;
        if (c.central) {
            EXPECT_EQ(scanlink::centralHistoryConnection(c.location), c.libpq) << c.location;
        }
    }
}

TEST(HistoryStore, ANewFileHasTheCurrentSchemaAndKeepsEveryField) {
    TempFolder tmp;
    const fs::path file = tmp / "sub" / "dir" / "history.sqlite3";
    HistoryRecord r = record("2026-12-15T02:56:08.123Z", "/dev/ttyUSB0", "Q580", "/data/prog.bin", kShaA, false);
    r.portByPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4:1.0-port0";
    r.portById = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
    r.usbId = "0403:6001";
    r.usbSerial = "A1";
    r.jobFile = "job.toml";
    r.jobSha256 = kShaB;
    r.runId = scanlink::newUuid();
    r.step = "write Q580.EXE";
    r.tries = 3;
    r.seconds = 2.5;
    r.deviceFileLost = true;
    {
        SqliteHistory store(file, SqliteHistory::Mode::Write);
        EXPECT_EQ(store.schemaVersion(), scanlink::kHistorySchemaVersion);
        store.append(r);
    }
    SqliteHistory again(file, SqliteHistory::Mode::Read);
    const auto all = again.query({});
    ASSERT_EQ(all.size(), 1u);
    const HistoryRecord& g = all[0];
    EXPECT_EQ(scanlink::historyJson(g).dump(), scanlink::historyJson(r).dump());
    EXPECT_EQ(again.integrityCheck(), "ok");
}

TEST(HistoryStore, ARecordWithAUuidThatIsThereAlreadyIsKeptOnce) {
    TempFolder tmp;
    SqliteHistory store(tmp / "h.sqlite3", SqliteHistory::Mode::Write);
    HistoryRecord r = record("2026-12-15T02:56:08.123Z", "/dev/ttyUSB0", "Q580", "p.bin", kShaA, true);
    store.append(r);
    r.error = "changed";
    store.append(r);
    const auto all = store.query({});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].error, "");
}

// Schema version 1, as the first recording scanlink made it: records
// without a UUID, the cradle's identity, the job or the step.
TEST(HistoryStore, AVersion1FileIsMigratedForwardWithItsRecords) {
    TempFolder tmp;
    const fs::path file = tmp / "old.sqlite3";
    sql(file,
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES (1);"
        "CREATE TABLE records ( id INTEGER PRIMARY KEY, time_utc TEXT NOT NULL, utc_offset_min INTEGER NOT NULL "
        "DEFAULT 0, station TEXT NOT NULL DEFAULT '', operator TEXT NOT NULL DEFAULT '', command TEXT NOT NULL "
        "DEFAULT '', version TEXT NOT NULL DEFAULT '', port TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', "
        "file_index INTEGER, device_file TEXT NOT NULL DEFAULT '', pc_file TEXT NOT NULL DEFAULT '', pc_size "
        "INTEGER, pc_sha256 TEXT NOT NULL DEFAULT '', ok INTEGER NOT NULL, error_code INTEGER, error TEXT NOT NULL "
        "DEFAULT '', tries INTEGER NOT NULL DEFAULT 1, seconds REAL NOT NULL DEFAULT 0, device_file_lost INTEGER NOT "
        "NULL DEFAULT 0);"
        "CREATE INDEX records_time ON records(time_utc);"
        "INSERT INTO records (time_utc, utc_offset_min, station, operator, command, version, port, model, file_index,"
        " device_file, pc_file, pc_size, pc_sha256, ok, error_code, error, tries, seconds, device_file_lost) VALUES"
        " ('2026-11-01T08:00:00.000Z', 60, 'line-1', 'ana', 'write', '0.9.0', '/dev/ttyUSB0', 'Q580', 0,"
        "  'Q580.EXE', 'prog.bin', 9000, '" + kShaA + "', 1, NULL, '', 1, 1.25, 0),"
        " ('2026-11-02T08:00:00.000Z', -300, 'line-2', 'bo', 'read', '0.9.0', 'COM3', 'K410', 1,"
        "  'T.DAT', 't.dat', 1500, '" + kShaB + "', 0, 136, 'refused', 2, 0.5, 1);");
    {
        SqliteHistory store(file, SqliteHistory::Mode::Write);
        EXPECT_EQ(store.schemaVersion(), scanlink::kHistorySchemaVersion);
        EXPECT_EQ(store.integrityCheck(), "ok");
        // New records go in beside the old ones.
        store.append(record("2026-12-01T08:00:00.000Z", "/dev/ttyUSB1", "Q580", "new.bin", kShaA, true));
    }
    SqliteHistory store(file, SqliteHistory::Mode::Read);
    const auto all = store.query({});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].pcFile, "new.bin");
    const HistoryRecord& read = all[1];
    EXPECT_EQ(read.command, "read");
    EXPECT_EQ(read.utcOffsetMinutes, -300);
    EXPECT_EQ(read.port, "COM3");
    EXPECT_EQ(read.fileIndex, 1);
    EXPECT_EQ(read.pcSize, 1500u);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.errorCode, 136);
    EXPECT_EQ(read.tries, 2);
    EXPECT_TRUE(read.deviceFileLost);
    EXPECT_EQ(read.step, "");
    EXPECT_EQ(read.portByPath, "");
    // Each old record got a UUID of its own, in the usual form.
    std::set<std::string> uuids;
    for (const auto& r : all) {
        EXPECT_EQ(r.uuid.size(), 36u) << r.uuid;
        EXPECT_EQ(r.uuid[14], '4') << r.uuid;
        EXPECT_NE(std::string("89ab").find(r.uuid[19]), std::string::npos) << r.uuid;
        uuids.insert(r.uuid);
    }
    EXPECT_EQ(uuids.size(), 3u);
    EXPECT_EQ(store.query({.sha256 = kShaB}).size(), 1u);
}

TEST(HistoryStore, AFileOfANewerScanlinkIsRefusedAndLeftAlone) {
    TempFolder tmp;
    const fs::path file = tmp / "new.sqlite3";
    sql(file, "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (9);");
    try {
        SqliteHistory store(file, SqliteHistory::Mode::Write);
        FAIL() << "opened";
    } catch (const HistoryError& e) {
        EXPECT_NE(std::string(e.what()).find("newer scanlink (schema version 9"), std::string::npos) << e.what();
    }
}

TEST(HistoryStore, AFileThatIsNoDatabaseIsAnErrorNamingIt) {
    TempFolder tmp;
    const fs::path file = tmp / "junk.sqlite3";
    std::ofstream(file) << std::string(4096, 'x');
    EXPECT_THROW(SqliteHistory(file, SqliteHistory::Mode::Write), HistoryError);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

// The filters, each alone and together, on a table of records.
TEST(HistoryStore, FiltersSelectTheRecordsTheyNameNewestFirst) {
    TempFolder tmp;
    SqliteHistory store(tmp / "h.sqlite3", SqliteHistory::Mode::Write);
    HistoryRecord byPath = record("2026-12-03T10:00:00.000Z", "/dev/ttyUSB1", "K410", "C:\\jobs\\t.dat", kShaB, true);
    byPath.portByPath = "/dev/serial/by-path/usb-0:1.2";
    byPath.deviceFile = "T.DAT";
    store.append(record("2026-12-01T10:00:00.000Z", "/dev/ttyUSB0", "Q580", "/data/prog.bin", kShaA, true));
    store.append(record("2026-12-02T10:00:00.000Z", "/dev/ttyUSB0", "Q580", "/data/prog.bin", kShaA, false));
    store.append(byPath);
    store.append(record("2026-12-04T10:00:00.000Z", "/dev/ttyUSB2", "Q580", "prog.bin", kShaA, true));
    store.append(record("2026-12-05T10:00:00.000Z", "/dev/ttyUSB2", "Q580", "xprog.bin", kShaB, true));

    auto days = [&](const HistoryFilter& f) {
        std::string out;
        for (const auto& r : store.query(f)) out += r.timeUtc.substr(9, 1);
        return out;
    };
    struct Case {
        const char* what;
        HistoryFilter filter;
        const char* expected;
    };
    const Case cases[] = {
        {"all, newest first", {}, "54321"},
        {"since (inclusive)", {.sinceUtc = "2026-12-03T10:00:00.000Z"}, "543"},
        {"until (exclusive)", {.untilUtc = "2026-12-03T10:00:00.000Z"}, "21"},
        {"port as given", {.port = "/dev/ttyUSB0"}, "21"},
        {"port by its by-path name", {.port = "/dev/serial/by-path/usb-0:1.2"}, "3"},
        {"model in any case", {.model = "k410"}, "3"},
        {"device file in any case", {.file = "t.dat"}, "3"},
        {"PC file's last part, / or \\", {.file = "prog.bin"}, "421"},
        {"PC file whole", {.file = "/data/prog.bin"}, "21"},
        {"sha256 whole", {.sha256 = kShaA}, "421"},
        {"sha256 first digits", {.sha256 = "b01"}, "53"},
        {"failed only", {.failedOnly = true}, "2"},
        {"limit", {.limit = 2}, "54"},
        {"together", {.sinceUtc = "2026-12-02T00:00:00.000Z", .model = "Q580", .sha256 = kShaA}, "42"},
        {"nothing", {.port = "COM9"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(days(c.filter), c.expected) << c.what;
}

// The station and the operator, each by its name exactly, alone and with
// the other filters.
TEST(HistoryStore, StationAndOperatorSelectTheirOwnRecords) {
    TempFolder tmp;
    SqliteHistory store(tmp / "h.sqlite3", SqliteHistory::Mode::Write);
    const std::pair<const char*, const char*> made[] = {
        {"line-1", "ana"}, {"line-2", "ana"}, {"line-1", "bo"}, {"line-10", "Ana"}, {"line-2", "bo"}};
    int day = 0;
    for (const auto& [station, operatorName] : made) {
        ++day;  // the third failed
        HistoryRecord r = record("2026-12-0" + std::to_string(day) + "T10:00:00.000Z", "/dev/ttyUSB0", "Q580",
                                 "prog.bin", kShaA, day != 3);
        r.station = station;
        r.operatorName = operatorName;
        store.append(r);
    }
    auto days = [&](const HistoryFilter& f) {
        std::string out;
        for (const auto& r : store.query(f)) out += r.timeUtc.substr(9, 1);
        return out;
    };
    struct Case {
        const char* what;
        HistoryFilter filter;
        const char* expected;
    };
    const Case cases[] = {
        {"a station", {.station = "line-1"}, "31"},
        {"another", {.station = "line-2"}, "52"},
        {"an operator, exactly", {.operatorName = "ana"}, "21"},
        {"both", {.station = "line-2", .operatorName = "bo"}, "5"},
        {"with another filter", {.station = "line-1", .failedOnly = true}, "3"},
        {"no such station", {.station = "line"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(days(c.filter), c.expected) << c.what;
}

// Filter values are values, never SQL.
TEST(HistoryStore, AFilterValueWithQuotesAndPercentMatchesOnlyItself) {
    TempFolder tmp;
    SqliteHistory store(tmp / "h.sqlite3", SqliteHistory::Mode::Write);
    store.append(record("2026-12-01T10:00:00.000Z", "/dev/ttyUSB0", "Q580", "it's 100%.bin", kShaA, true));
    store.append(record("2026-12-02T10:00:00.000Z", "/dev/ttyUSB0", "Q580", "other.bin", kShaA, true));
    EXPECT_EQ(store.query({.file = "it's 100%.bin"}).size(), 1u);
    EXPECT_EQ(store.query({.file = "%"}).size(), 0u);
    EXPECT_EQ(store.query({.port = "' OR '1'='1"}).size(), 0u);
}

// Two writers on one file (two scanlink processes of a station): WAL and
// the busy time-out let both append, and every record arrives.
TEST(HistoryStore, TwoWritersShareOneFile) {
    TempFolder tmp;
    const fs::path file = tmp / "h.sqlite3";
    SqliteHistory a(file, SqliteHistory::Mode::Write);
    SqliteHistory b(file, SqliteHistory::Mode::Write);
    for (int i = 0; i < 50; ++i) {
        a.append(record("2026-12-01T10:00:00.000Z", "A", "Q580", "a.bin", kShaA, true));
        b.append(record("2026-12-01T10:00:00.000Z", "B", "Q580", "b.bin", kShaB, true));
    }
    EXPECT_EQ(a.query({.port = "B"}).size(), 50u);
    EXPECT_EQ(b.query({.port = "A"}).size(), 50u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

#ifndef _WIN32
// Two processes appending at the same moment, as two scanlink processes of a
// station do: each waits for the other's write (the busy time-out) instead
// of failing, and every record of both arrives.
TEST(HistoryStore, TwoProcessesAppendingAtOnceKeepEveryRecord) {
    TempFolder tmp;
    const fs::path file = tmp / "h.sqlite3";
    { SqliteHistory made(file, SqliteHistory::Mode::Write); }
    constexpr int kEach = 300;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (const char* port : {"A", "B"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            int failed = 0;
            try {
                SqliteHistory store(file, SqliteHistory::Mode::Write);
                char byte;
                if (::read(go[0], &byte, 1) != 0) ::_exit(3);  // both start when the pipe closes
                for (int i = 0; i < kEach; ++i) {
                    try {
                        store.append(record("2026-12-01T10:00:00.000Z", port, "Q580", "a.bin", kShaA, true));
                    } catch (const HistoryError&) {
                        ++failed;
                    }
                }
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a writer lost records to the other's lock (exit " << WEXITSTATUS(status) << ")";
    }
    SqliteHistory reader(file, SqliteHistory::Mode::Read);
    EXPECT_EQ(reader.query({.port = "A"}).size(), size_t{kEach});
    EXPECT_EQ(reader.query({.port = "B"}).size(), size_t{kEach});
}
#endif

// A file this user may not write: refused for writing; read as it is.
TEST(HistoryStore, AReadOnlyFileIsRefusedForWritingAndReadAsItIs) {
    TempFolder tmp;
    const fs::path file = tmp / "h.sqlite3";
    {
        SqliteHistory store(file, SqliteHistory::Mode::Write);
        store.append(record("2026-12-01T10:00:00.000Z", "A", "Q580", "a.bin", kShaA, true));
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
#ifdef _WIN32
    GTEST_SKIP() << "Windows' read-only attribute is another test";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root writes a read-only file anyway";
#endif
    EXPECT_THROW(SqliteHistory(file, SqliteHistory::Mode::Write), HistoryError);
    SqliteHistory reader(file, SqliteHistory::Mode::Read);
    EXPECT_EQ(reader.query({}).size(), 1u);
}

}  // namespace
