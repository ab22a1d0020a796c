// The station's history in a SQLite file: WAL mode and a busy time-out, so
// that several scanlink processes of one station share it, each record in a
// transaction of its own (a killed process leaves every finished record and
// an intact file). Through SQLite's C API, the same code for every build.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/store.hpp"

struct sqlite3;

namespace scanlink {

class SqliteHistory final : public HistoryStore {
public:
    // Write: opens, making the file and its folder, and migrates the schema
    // forward. Read: opens a file that exists; one that this user may not
    // write is read as it is. Throws HistoryError: a file that is read-only
    // (for writing), not a database, or made by a newer scanlink.
    enum class Mode { Write, Read };
    SqliteHistory(const std::filesystem::path& file, Mode mode);
    ~SqliteHistory() override;
    SqliteHistory(const SqliteHistory&) = delete;
    SqliteHistory& operator=(const SqliteHistory&) = delete;

    void append(const HistoryRecord& record) override;
    std::vector<HistoryRecord> query(const HistoryFilter& filter) override;
    SqlDialect dialect() const override { return SqlDialect::Sqlite; }
    std::vector<std::vector<std::string>> select(const std::string& sql,
                                                 const std::vector<std::string>& params) override;

    // The backlog for a central database: records appended with
    // `forCentral` wait in an outbox until marked sent.
    void append(const HistoryRecord& record, bool forCentral);
    // Up to `limit` waiting records, oldest first.
    std::vector<HistoryRecord> outbox(int limit);
    void markSent(const std::string& uuid);

    int schemaVersion();
    // The result of PRAGMA integrity_check: "ok" for a sound file.
    std::string integrityCheck();

private:
    void exec(const char* sql);
    void migrate();
    sqlite3* db_ = nullptr;
    std::filesystem::path file_;
};

}  // namespace scanlink
