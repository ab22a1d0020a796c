// The SQLite built from its pinned source for Windows: the version that
// CMake was told, thread-safe, and a database in WAL mode in a folder with
// a non-ASCII name written, closed and read again.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

TEST(SqliteWindows, IsTheConfiguredVersionAndThreadSafe) {
    EXPECT_STREQ(sqlite3_libversion(), SCAN_EXPECTED_SQLITE_VERSION);
    EXPECT_STREQ(SQLITE_VERSION, SCAN_EXPECTED_SQLITE_VERSION);
    EXPECT_NE(sqlite3_threadsafe(), 0);
}

TEST(SqliteWindows, AWalDatabaseInANonAsciiFolderKeepsItsRows) {
    const fs::path dir = fs::temp_directory_path() / fs::path(u8"sqlite_test_\u00e9t\u00e9");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::u8string name = (dir / "history.sqlite3").u8string();
    const std::string utf8(name.begin(), name.end());

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(utf8.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
    sqlite3_finalize(mode);
    ASSERT_EQ(exec(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (41), (1)"), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);

    db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(utf8.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* sum = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sum(x) FROM t", -1, &sum, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(sum), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(sum, 0), 42);
    sqlite3_finalize(sum);
    sqlite3_close(db);
    EXPECT_TRUE(fs::exists(dir / "history.sqlite3"));
    fs::remove_all(dir);
}

} // namespace
