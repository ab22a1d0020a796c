/*
 * Renders a computed summary and its cradles' health as JSON, as CSV or as a text table.
 * summaryHealth runs first: its result goes into statsJson and statsTable, while statsCsv needs
 * the groups alone. The findings in that result point back into summary.cradles by index, so the
 * writers must be given the same summary, unchanged in between. JSON and CSV carry plain numbers
 * and a group's raw key, while the table groups digits, shows the yield as a percentage and folds
 * line breaks into spaces.
 */
#include "history/stats_report.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/text.hpp"
#include "history/query.hpp"

namespace scanlink {

using nlohmann::json;

namespace {

// Used for the health comparison, whose texts show a single name; the JSON cradle entries keep
// identity and label apart.
std::string cradleName(const CradleCount& c) { return c.label.empty() ? c.cradle : c.label; }

double yield(const StatsGroup& g) { return g.units > 0 ? double(g.firstPass) / double(g.units) : 0; }

// `format` must take exactly one double. snprintf cuts the text at 47 characters and still ends it
// with a null, so an extreme value cannot overrun the buffer.
std::string fixed(double v, const char* format) {
    char text[48];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Joins the failures in the order the group holds them, as in "no answer (12); (no message) (3)".
// A group without failures gives an empty text.
std::string failuresText(const StatsGroup& g) {
    std::string out;
    for (const FailureCount& f : g.failures) {
        if (!out.empty()) out += "; ";
        out += f.text.empty() ? "(no message)" : f.text;
        out += " (" + groupedNumber(f.units) + ")";
    }
    return out;
}

// The header's names of a group's keys.
std::vector<std::string> keyColumns(StatsBy by) {
    // Must give as many names as keyCells gives cells: statsTable sizes its widths by the header
    // and indexes them by each row's cells.
    if (by == StatsBy::Cradle) return {"station", "cradle"};
    return {statsByName(by)};
}

std::vector<std::string> keyCells(const StatsSummary& s, const StatsGroup& g) {
    if (s.by == StatsBy::Cradle) return {g.station, statsGroupName(s, g)};
    return {statsGroupName(s, g)};
}

// A line break inside a message would split a table row. Each such character becomes one space, so
// a CR LF pair turns into two.
std::string oneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return text;
}

std::string cut(const std::string& s, size_t columns) {
    // With 80 columns a text of width 79 stays whole, and one of 80 or more is cut to 79, which
    // leaves the last column free. The width goes through bytesOfWidth because substr counts
    // bytes, not columns.
    if (columns == 0 || textWidth(s) < columns) return s;
    return s.substr(0, bytesOfWidth(s, columns - 1));
}

}  // namespace

CradleHealth summaryHealth(const StatsSummary& summary) {
    std::vector<CradleUnits> cradles;
    // No cradle may be skipped or moved here: statsJson takes a finding's `cradle` as the position
    // in summary.cradles.
    for (const CradleCount& c : summary.cradles) cradles.push_back({c.station, cradleName(c), c.units, c.failed});
    return cradleHealth(cradles);
}

json statsJson(const StatsSummary& s, const CradleHealth& health) {
    json groups = json::array();
    for (const StatsGroup& g : s.groups) {
        json j = json::object();
        if (s.by == StatsBy::Cradle) {
            j["station"] = g.station;
            j["cradle"] = g.key;
            j["label"] = g.label;
        } else {
            // The field is named after the grouping itself, so a reader has to look at "by" to
            // know which field holds the key.
            j[statsByName(s.by)] = g.key;
        }
        json failures = json::array();
        for (const FailureCount& f : g.failures) failures.push_back({{"error", f.text}, {"units", f.units}});
        j.update(json{{"units", g.units},
                      {"passed", g.passed},
                      {"failed", g.failed},
                      {"left_without_file", g.leftWithoutFile},
                      {"first_pass", g.firstPass},
                      {"first_pass_yield", yield(g)},
                      {"retries", g.retries},
                      {"median_seconds", g.medianSeconds},
                      {"p95_seconds", g.p95Seconds},
                      {"failures", failures}});
        groups.push_back(std::move(j));
    }
    json cradles = json::array();
    for (const CradleFinding& f : health.compared) {
        const CradleCount& c = s.cradles[f.cradle];
        json j = {{"station", c.station},   {"cradle", c.cradle},         {"label", c.label},
                  {"units", f.units},       {"failed", f.failed},         {"other_units", f.otherUnits},
                  {"other_failed", f.otherFailed}, {"p", f.p},            {"adjusted_p", f.adjustedP},
                  {"flagged", f.flagged}};
        // "text" is present for a flagged cradle only, so a reader must not expect it in each
        // entry.
        if (f.flagged) j["text"] = f.text;
        cradles.push_back(std::move(j));
    }
    return json{{"command", "stats"},
                {"ok", true},
                {"by", statsByName(s.by)},
                {"groups", groups},
                {"cradle_health",
                 {{"min_units", kHealthMinUnits},
                  {"alpha", kHealthAlpha},
                  {"flagged", health.flagged},
                  {"cradles", cradles}}}};
}

std::string statsCsv(const StatsSummary& s) {
    std::vector<std::string> header = keyColumns(s.by);
    if (s.by == StatsBy::Cradle) header.push_back("label");
    for (const char* name : {"units", "passed", "failed", "left_without_file", "first_pass", "first_pass_yield",
                             "retries", "median_seconds", "p95_seconds", "failures"})
        header.emplace_back(name);
    auto line = [](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i > 0) out += ',';
            out += csvCell(cells[i]);
        }
        return out + "\r\n";
    };
    std::string out = line(header);
    for (const StatsGroup& g : s.groups) {
        // The cells follow the header's order by hand: a new column has to be added at the same
        // place in both lists, or the values slide under wrong names.
        std::vector<std::string> cells;
        if (s.by == StatsBy::Cradle)
            cells = {g.station, g.key, g.label};
        else
            cells = {g.key};
        for (int64_t v : {g.units, g.passed, g.failed, g.leftWithoutFile, g.firstPass}) cells.push_back(std::to_string(v));
        cells.push_back(fixed(yield(g), "%.4f"));
        cells.push_back(std::to_string(g.retries));
        cells.push_back(fixed(g.medianSeconds, "%.3f"));
        cells.push_back(fixed(g.p95Seconds, "%.3f"));
        cells.push_back(failuresText(g));
        out += line(cells);
    }
    return out;
}

std::string statsTable(const StatsSummary& s, const CradleHealth& health, size_t columns) {
    // The rows are first collected as text, header included, because a column's width is known
    // only after its widest cell.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    for (const std::string& k : keyColumns(s.by)) {
        std::string up = k;
        std::transform(up.begin(), up.end(), up.begin(), [](char c) { return char(std::toupper((unsigned char)c)); });
        header.push_back(up);
    }
    for (const char* name : {"UNITS", "PASSED", "FAILED", "NO FILE", "FIRST PASS", "RETRIES", "MEDIAN", "P95",
                             "MOST FREQUENT FAILURES"})
        header.emplace_back(name);
    rows.push_back(header);
    for (const StatsGroup& g : s.groups) {
        std::vector<std::string> row;
        for (const std::string& k : keyCells(s, g)) row.push_back(oneLine(k));
        for (int64_t v : {g.units, g.passed, g.failed, g.leftWithoutFile}) row.push_back(groupedNumber(v));
        row.push_back(fixed(100 * yield(g), "%.1f%%"));
        row.push_back(groupedNumber(g.retries));
        row.push_back(fixed(g.medianSeconds, "%.1f s"));
        row.push_back(fixed(g.p95Seconds, "%.1f s"));
        row.push_back(oneLine(failuresText(g)));
        rows.push_back(std::move(row));
    }
    std::vector<size_t> widths(header.size(), 0);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], textWidth(row[i]));
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // widths[i] is the largest width in the column, so the unsigned subtraction cannot
            // wrap. In a column of width 6 the cell "45" gets 4 + 2 = 6 blanks; the last cell gets
            // none.
            if (i + 1 < row.size()) line += std::string(widths[i] - textWidth(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += cut(line, columns) + "\n";
    }
    if (s.groups.empty()) out += "no units\n";
    out += "\nCradle health\n";
    // An empty comparison is tested before the count of flagged cradles; otherwise "nothing could
    // be compared" would read as "no cradle stands out".
    if (health.compared.empty()) {
        out += "  no cradle to compare (a cradle needs " + std::to_string(kHealthMinUnits) +
               " units and other cradles with units on its station)\n";
    } else if (health.flagged == 0) {
        out += "  no cradle fails significantly more often than its station's others (" +
               std::to_string(health.compared.size()) + (health.compared.size() == 1 ? " cradle" : " cradles") +
               " compared)\n";
    } else {
        for (const CradleFinding& f : health.compared)
            if (f.flagged) out += "  " + oneLine(f.text) + "\n";
    }
    return out;
}

}  // namespace scanlink
