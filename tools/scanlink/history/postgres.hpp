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

// How long the central history is waited for: `waitSeconds` for the
// connection and as long again for each answer after it (a station that
// records), or `waitSeconds` for all of it together, from the connection to
// the last answer (a person who reads).
enum class CentralWait { EachAnswer, AllTogether };

// Connects to the database that `location` names (a postgresql:// URL in
// any case, or a connection string of key=value pairs) and migrates its
// schema forward when it is older than this scanlink's (a schema that is
// current is only read: a role that may not make tables records into it).
// Throws HistoryError with libpq's reason (the location's password is
// never in it), or saying that this build has no central history; it and
// the store's calls throw HistoryNoAnswer when the server does not answer
// in time.
std::unique_ptr<HistoryStore> openCentralHistory(const std::string& location, int waitSeconds,
                                                 CentralWait wait = CentralWait::EachAnswer);

// The SQL that makes the central history's schema or migrates it forward,
// for an administrator to run once: the statements scanlink runs itself,
// in one transaction, with the rights a station's role needs in comments.
std::string centralHistorySchemaSql();

// Whether this build has the central history's client, and what it says
// when it has none.
bool centralHistoryAvailable();
std::string centralHistoryUnavailable();

}  // namespace scanlink
