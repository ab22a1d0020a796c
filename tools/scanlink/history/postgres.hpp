// The factory's history in a central PostgreSQL database (libpq), which
// every station's scanlink sends its records to: the same records and
// schema versions as the station's SQLite file, made and migrated forward
// by scanlink itself. A record's UUID, made on the station, is its key
// there: sending it again changes nothing. Linux only: the Windows build
// says so (postgres_win32.cpp).
#pragma once

#include <memory>
#include <string>

#include "history/store.hpp"

namespace scanlink {

// Connects to the database that `url` (postgresql://...) names, waiting
// at most `waitSeconds` for the connection and as long for each answer
// after it, and migrates its schema forward. Throws HistoryError with
// libpq's reason (the URL's password is never in it), or saying that this
// build has no central history; the store's calls throw it too when the
// server does not answer in time.
std::unique_ptr<HistoryStore> openCentralHistory(const std::string& url, int waitSeconds);

// Whether this build has the central history's client, and what it says
// when it has none.
bool centralHistoryAvailable();
std::string centralHistoryUnavailable();

}  // namespace scanlink
