/*
 * Turns the texts of a history query into a checked filter for the store, and turns the records
 * that come back into JSON, CSV or a table. historyJson is the common ground: the report wraps its
 * objects in a list, and the CSV looks its values up in them by column name. The table reads the
 * records directly, since it joins several fields into one column. The functions keep no state
 * between calls, and a filter text that cannot be read leaves as an exception.
 */
#include "history/query.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "base/text.hpp"

namespace scanlink {

using nlohmann::json;

// The texts are checked in turn and the first bad one throws, so a caller gets either a whole
// filter or none. An empty time or hash leaves that filter field at its default.
HistoryFilter historyFilter(const HistoryQuery& q, int64_t nowMs) {
    HistoryFilter f;
    if (!q.since.empty()) {
        const auto t = parseUserTime(q.since, false, nowMs);
        if (!t) throw std::invalid_argument("--since " + q.since);
        f.sinceUtc = utcText(*t);
    }
    if (!q.until.empty()) {
        // The `true` makes a bare date cover its day: --until 2026-12-15 stands for a moment 24
        // hours later than --since 2026-12-15 does. A text with a time of day is taken as it is.
        const auto t = parseUserTime(q.until, true, nowMs);
        if (!t) throw std::invalid_argument("--until " + q.until);
        f.untilUtc = utcText(*t);
    }
    f.port = q.port;
    f.model = q.model;
    f.file = q.file;
    // Hashes are kept in lowercase, so "ABC1" is searched as "abc1". Anything from 1 to 64 hex
    // digits passes, so part of a hash is accepted. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values.
    if (!q.sha256.empty()) {
        std::string hash = q.sha256;
        std::transform(hash.begin(), hash.end(), hash.begin(), [](char c) { return char(std::tolower((unsigned char)c)); });
        if (hash.size() > 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw std::invalid_argument("--sha256 " + q.sha256);
        f.sha256 = hash;
    }
    f.station = q.station;
    f.operatorName = q.operatorName;
    f.failedOnly = q.failed;
    if (q.limit < 0) throw std::invalid_argument("--limit " + std::to_string(q.limit));
    f.limit = q.limit;
    return f;
}

std::string historyFilterError(const std::string& what) {
    return "cannot read " + what +
           " (dates: 2026-12-15, 2026-12-15T14:30, with Z or +01:00; or 30m, 12h, 7d ago; --sha256: hex digits)";
}

// An optional without a value becomes null, which keeps "not known" apart from a real 0, such as
// file index 0. The keys must cover the names in kHistoryColumns, because historyCsv fetches each
// column by name.
json historyJson(const HistoryRecord& r) {
    json j = {{"uuid", r.uuid},
              {"time_utc", r.timeUtc},
              {"utc_offset_min", r.utcOffsetMinutes},
              {"station", r.station},
              {"operator", r.operatorName},
              {"command", r.command},
              {"version", r.version},
              {"port", r.port},
              {"port_by_path", r.portByPath},
              {"port_by_id", r.portById},
              {"usb_id", r.usbId},
              {"usb_serial", r.usbSerial},
              {"model", r.model},
              {"file_index", r.fileIndex ? json(*r.fileIndex) : json()},
              {"device_file", r.deviceFile},
              {"pc_file", r.pcFile},
              {"pc_size", r.pcSize ? json(*r.pcSize) : json()},
              {"pc_sha256", r.pcSha256},
              {"job_file", r.jobFile},
              {"job_sha256", r.jobSha256},
              {"run_id", r.runId},
              {"step", r.step},
              {"ok", r.ok},
              {"error_code", r.errorCode ? json(*r.errorCode) : json()},
              {"error", r.error},
              {"tries", r.tries},
              {"seconds", r.seconds},
              {"device_file_lost", r.deviceFileLost}};
    return j;
}

// The list starts as an explicit array, so that no records gives [] and not null.
json historyReport(const std::vector<HistoryRecord>& records) {
    json list = json::array();
    for (const auto& r : records) list.push_back(historyJson(r));
    return json{{"command", "history"}, {"ok", true}, {"records", list}};
}

namespace {

// A field as it is, or in quotes (its quotes doubled) when it must be.
std::string csvField(const std::string& text, bool quote) {
    if (!quote && text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// A line is kept only when narrower than the terminal, which leaves the last column free. With 80
// columns, a width of 79 stays whole and one of 80 is cut to 79. Widths are counted in columns,
// not bytes, as the text is UTF-8.
std::string cut(const std::string& s, size_t columns) {
    if (columns == 0 || textWidth(s) < columns) return s;
    return s.substr(0, bytesOfWidth(s, columns - 1));
}

}  // namespace

std::string csvCell(const std::string& text) {
    // Quoting is forced here, since an added apostrophe alone would not trigger it: -5 becomes
    // "'-5" with the double quotes included. Only the first character decides, and the empty test
    // comes first because front() needs one.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return csvField("'" + text, true);
    return csvField(text, false);
}

std::string historyCsv(const std::vector<HistoryRecord>& records) {
    // The columns in the database's order.
    std::vector<std::string> names;
    const std::string all(kHistoryColumns);
    // Splits the column list at commas and skips the blanks after them: for "a, b" the first name
    // ends at 1 and the next begins at 3. After the last name the search starts past the end and
    // gives npos, which ends the loop.
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        names.push_back(all.substr(at, end - at));
        at = all.find_first_not_of(' ', end + 1);
    }
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        out += names[i];
    }
    out += "\r\n";
    for (const HistoryRecord& r : records) {
        const json j = historyJson(r);
        for (size_t i = 0; i < names.size(); ++i) {
            // `at` throws when the object has no such key, so a column added to kHistoryColumns
            // but not to historyJson fails on the first record instead of shifting cells.
            const json& v = j.at(names[i]);
            // Texts are the users' (file names, ports, errors): each a safe
            // cell. Numbers are this program's own, a negative one (a UTC
            // offset west of Greenwich) a number to a spreadsheet too.
            std::string cell;
            // The order of the tests gives each type its form. The only floating value, seconds,
            // gets three decimals, integers reach dump(), and null matches no branch and leaves
            // the cell empty.
            if (v.is_string())
                cell = csvCell(v.get<std::string>());
            else if (v.is_boolean())
                cell.push_back(v.get<bool>() ? '1' : '0');
            else if (v.is_number_float())
                cell = number(v.get<double>());
            else if (!v.is_null())
                cell = v.dump();
            if (i > 0) out += ',';
            out += cell;
        }
        out += "\r\n";
    }
    return out;
}

std::string historyTable(const std::vector<HistoryRecord>& records, size_t columns) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"TIME", "STATION", "OPERATOR", "PORT", "MODEL", "OPERATION", "FILE", "SHA256", "RESULT"});
    for (const HistoryRecord& r : records) {
        std::string operation = r.command;
        if (!r.step.empty()) {
            operation += ": ";
            operation += r.step;
        }
        std::string file = r.deviceFile;
        if (!r.pcFile.empty()) {
            if (!file.empty()) file += ' ';
            // The arrow shows which way the data went: "Q580.EXE > copy.exe" for a read or
            // snapshot, "<" for the other commands.
            file += r.command == "read" || r.command == "snapshot" ? "> " : "< ";
            file += r.pcFile;
        }
        // Built up piece by piece, for example "FAILED (3 tries): [5] no answer". The error text
        // is shown only for a failed record, and the number only if there is one.
        std::string result = r.ok ? "ok" : "FAILED";
        if (r.tries > 1) {
            // Joined in steps: g++ 12 misreads "text" + std::string at -O3
            // (a false -Wrestrict in the Windows builds).
            result += " (";
            result += std::to_string(r.tries);
            result += " tries)";
        }
        if (r.deviceFileLost) result += ", DEVICE FILE LOST";
        if (!r.ok && !r.error.empty()) {
            result += ": ";
            if (r.errorCode) {
                result += '[';
                result += std::to_string(*r.errorCode);
                result += "] ";
            }
            result += r.error;
        }
        rows.push_back({stationTimeText(r), r.station, r.operatorName,
                        r.portByPath.empty() ? r.port : r.port + " (" + r.portByPath + ")", r.model, operation, file,
                        r.pcSha256.substr(0, 12), result});
    }
    // Widths need every row first, so the table is laid out in a second pass. The header row is
    // always there, which makes front() valid with no records.
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], textWidth(row[i]));
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The widest cell set the width, so the subtraction cannot wrap below zero. A cell of
            // 4 in a column of 7 gets 5 blanks: 3 to fill and 2 as the gap.
            if (i + 1 < row.size()) line += std::string(widths[i] - textWidth(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += cut(line, columns) + "\n";
    }
    return out;
}

}  // namespace scanlink
