// The Windows build keeps its history in a SQLite file only.

#include "history/postgres.hpp"

namespace scanlink {

bool centralHistoryAvailable() { return false; }

std::string centralHistoryUnavailable() {
    return "a central history (postgresql://) is available in the Linux build only; this Windows build keeps its "
           "records in the station's own SQLite file (the default one, or --history FILE)";
}

std::unique_ptr<HistoryStore> openCentralHistory(const std::string&, int, CentralWait) {
    throw HistoryError(centralHistoryUnavailable());
}

}  // namespace scanlink
