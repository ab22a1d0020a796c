/*
 * Decides whether a history location names a central PostgreSQL database or a file, looks for a
 * password in it, and builds the SQL filter for a query. A location is tried as a URL first
 * (urlPrefix), then as key=value pairs (connectionKeys); what fits neither counts as a file. The
 * password check takes the same two roads with the same parsers. No connection is opened and no
 * state is kept here: the functions work on their arguments, and historyWhere alone changes one,
 * by appending to `params`.
 */
#include "history/store.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

namespace scanlink {

namespace {

// The length of a PostgreSQL URL's scheme with its "://", in any case; 0
// for any other text.
size_t urlPrefix(const std::string& location) {
    for (const std::string_view scheme : {std::string_view("postgresql://"), std::string_view("postgres://")})
        if (location.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), location.begin(),
                       [](char want, char c) { return want == std::tolower(static_cast<unsigned char>(c)); }))
            return scheme.size();
    return 0;
}

// libpq's connection keywords: a text of key=value pairs is a connection
// string when one of its keys is among them (any other is a file's name
// that holds a '=').
constexpr std::string_view kConnectionKeys[] = {
    "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "service", "options",
    "connect_timeout", "application_name", "fallback_application_name", "client_encoding", "channel_binding",
    "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
    "replication", "gssencmode", "gsslib", "gssdelegation", "krbsrvname", "sslmode", "requiressl",
    "sslcompression", "sslcert", "sslkey", "sslpassword", "sslrootcert", "sslcrl", "sslcrldir", "sslsni",
    "sslcertmode", "ssl_min_protocol_version", "ssl_max_protocol_version", "requirepeer", "require_auth",
    "target_session_attrs", "load_balance_hosts"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The keys of a connection string in libpq's syntax (key = value pairs
// apart by white space, a value bare or in single quotes, a backslash
// taking the next character as it is), up to where the text stops being
// one (libpq refuses the rest: no file is made of it).
std::vector<std::string> connectionKeys(const std::string& text) {
    // "host=db dbname='my db' port = 5432" gives host, dbname and port. "C:/data/x=1" gives
    // nothing, because the ':' stands where a '=' has to follow the key.
    std::vector<std::string> keys;
    size_t at = 0;
    auto skipSpace = [&] {
        while (at < text.size() && isSpace(text[at])) ++at;
    };
    skipSpace();
    while (at < text.size()) {
        const size_t start = at;
        while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) != 0 || text[at] == '_')) ++at;
        // A key can be neither empty nor start with a digit. The keys found so far are still
        // returned, here and at the other early exits.
        if (at == start || std::isdigit(static_cast<unsigned char>(text[start])) != 0) return keys;
        std::string key = text.substr(start, at - start);
        skipSpace();
        if (at == text.size() || text[at] != '=') return keys;
        // The key is kept before its value is read, so a value with an unclosed quote does not
        // hide it: "password='x" still counts as a password.
        keys.push_back(std::move(key));
        ++at;
        skipSpace();
        if (at < text.size() && text[at] == '\'') {
            for (++at;; ++at) {
                if (at >= text.size()) return keys;  // no closing quote
                if (text[at] == '\\') {
                    // This steps onto the escaped character and the loop's own step passes it, so
                    // \' does not close the value. After a backslash at the very end `at` lies
                    // beyond the size, which is why the tests use >= and < rather than equality.
                    ++at;
                } else if (text[at] == '\'') {
                    ++at;
                    break;
                }
            }
        } else {
            for (; at < text.size() && !isSpace(text[at]); ++at)
                if (text[at] == '\\') ++at;
        }
        if (at < text.size() && !isSpace(text[at])) return keys;  // 'a'b
        skipSpace();
    }
    return keys;
}

bool isConnectionString(const std::string& location) {
    // One known key is enough: "host=db" is a connection string, "run=3.sqlite" a file's name.
    // Keys compare with case, so "HOST=db" is a file's name too.
    for (const std::string& key : connectionKeys(location))
        if (std::find(std::begin(kConnectionKeys), std::end(kConnectionKeys), key) != std::end(kConnectionKeys))
            return true;
    return false;
}

// A URL's query key as libpq reads it: %XX decoded.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked beforehand, so std::stoi has no reason to throw. "%70assword"
        // becomes "password"; a '%' without two hex digits after it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool urlHasPassword(const std::string& location) {
    const std::string rest = location.substr(urlPrefix(location));
    // The part before the path or query, such as "user:secret@db:5432". Only a ':' before the last
    // '@' marks a password: in "user@db:5432" the colon belongs to the port.
    const std::string authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
    const size_t query = rest.find('?');
    if (query == std::string::npos) return false;
    // Walks the pairs between '&' signs. `end` is at most rest.size() and `start` moves past it,
    // so the loop ends after the last pair, even an empty one. The key is decoded before the
    // comparison, so an encoded spelling of it is found as well.
    for (size_t start = query + 1; start <= rest.size();) {
        const size_t end = std::min(rest.find('&', start), rest.size());
        const std::string pair = rest.substr(start, end - start);
        if (percentDecoded(pair.substr(0, pair.find('='))) == "password" && pair.find('=') != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool isCentralHistory(const std::string& location) {
    return urlPrefix(location) != 0 || isConnectionString(location);
}

bool centralHistoryHasPassword(const std::string& location) {
    if (urlPrefix(location) != 0) return urlHasPassword(location);
    if (!isConnectionString(location)) return false;
    const std::vector<std::string> keys = connectionKeys(location);
    return std::find(keys.begin(), keys.end(), "password") != keys.end();
}

std::string centralHistoryPasswordRefusal(const std::string& location) {
    if (!centralHistoryHasPassword(location)) return {};
    const char* what = urlPrefix(location) != 0 ? "URL" : "connection string";
    // The message tells the kind of location but does not repeat it, which would print the
    // password.
    return std::string("the history's ") + what +
           " carries a password, which every user of this machine can read on the command line: put it in "
           "~/.pgpass (or PGPASSFILE, PGPASSWORD)";
}

std::string centralHistoryConnection(const std::string& location) {
    const size_t prefix = urlPrefix(location);
    if (prefix == 0) return location;
    std::string scheme = location.substr(0, prefix);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return scheme + location.substr(prefix);
}

std::string historyWhere(const HistoryFilter& f, SqlDialect dialect, std::vector<std::string>& params) {
    std::vector<std::string> terms;
    auto param = [&](const std::string& value) {
        params.push_back(value);
        // The number is the value's position in `params`, counted from 1. Values already there on
        // entry keep their numbers, and one name can stand several times in the SQL: a port is
        // appended once and compared with three columns.
        std::string name(1, dialect == SqlDialect::Sqlite ? '?' : '$');
        name += std::to_string(params.size());
        return name;
    };
    // The times compare as texts, which holds as long as both sides have utcText's form. With the
    // start included and the end excluded, two adjoining ranges share no record.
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
        // Takes one character more than the name has, to see the separator before it: for "a.bin"
        // the last 6 characters must be "/a.bin" or "\a.bin". So "jobs/a.bin" matches and
        // "data.bin" does not.
        const std::string tail = dialect == SqlDialect::Sqlite ? "substr(pc_file, -length(" + p + ") - 1)"
                                                               : "right(pc_file, length(" + p + ") + 1)";
        terms.push_back("(upper(device_file) = upper(" + p + ") OR pc_file = " + p + " OR " + tail + " IN ('/' || " +
                        p + ", '\\' || " + p + "))");
    }
    if (!f.sha256.empty()) {
        const std::string p = param(f.sha256);
        // Compares as many leading characters as were given, so a full digest works like a short
        // prefix. Without LIKE, a '%' or '_' in the value has no special meaning.
        terms.push_back("substr(pc_sha256, 1, length(" + p + ")) = " + p);
    }
    if (!f.station.empty()) terms.push_back("station = " + param(f.station));
    if (!f.operatorName.empty()) terms.push_back("operator = " + param(f.operatorName));
    if (f.failedOnly) terms.push_back("NOT ok");
    // A filter with nothing set leaves this empty, so the query runs over all records. `limit` is
    // no part of the clause.
    std::string where;
    for (const std::string& t : terms) {
        where += where.empty() ? " WHERE " : " AND ";
        where += t;
    }
    return where;
}

}  // namespace scanlink
