#include "history/store.hpp"

#include <algorithm>

namespace scanlink {

bool isCentralHistory(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

bool centralHistoryHasPassword(const std::string& location) {
    if (!isCentralHistory(location)) return false;
    const std::string rest = location.substr(location.find("://") + 3);
    const std::string authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
    const size_t query = rest.find('?');
    if (query == std::string::npos) return false;
    for (size_t start = query + 1; start <= rest.size();) {
        const size_t end = std::min(rest.find('&', start), rest.size());
        if (rest.compare(start, 9, "password=") == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string historyWhere(const HistoryFilter& f, SqlDialect dialect, std::vector<std::string>& params) {
    std::vector<std::string> terms;
    auto param = [&](const std::string& value) {
        params.push_back(value);
        std::string name(1, dialect == SqlDialect::Sqlite ? '?' : '$');
        name += std::to_string(params.size());
        return name;
    };
    if (f.sinceUtc) terms.push_back("time_utc >= " + param(*f.sinceUtc));
    if (f.untilUtc) terms.push_back("time_utc < " + param(*f.untilUtc));
    if (!f.port.empty()) {
        const std::string p = param(f.port);
        terms.push_back("(port = " + p + " OR port_by_path = " + p + " OR port_by_id = " + p + ")");
    }
    if (!f.model.empty()) terms.push_back("upper(model) = upper(" + param(f.model) + ")");
    if (!f.file.empty()) {
        // The device file in any case; the PC file whole or as the last
        // part of its path.
        const std::string p = param(f.file);
        const std::string tail = dialect == SqlDialect::Sqlite ? "substr(pc_file, -length(" + p + ") - 1)"
                                                               : "right(pc_file, length(" + p + ") + 1)";
        terms.push_back("(upper(device_file) = upper(" + p + ") OR pc_file = " + p + " OR " + tail + " IN ('/' || " +
                        p + ", '\\' || " + p + "))");
    }
    if (!f.sha256.empty()) {
        const std::string p = param(f.sha256);
        terms.push_back("substr(pc_sha256, 1, length(" + p + ")) = " + p);
    }
    if (f.failedOnly) terms.push_back("NOT ok");
    std::string where;
    for (const std::string& t : terms) {
        where += where.empty() ? " WHERE " : " AND ";
        where += t;
    }
    return where;
}

}  // namespace scanlink
