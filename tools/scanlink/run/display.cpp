/*
 * Shows a job run to people, first live and then as text for the end of the run. RunDisplay keeps
 * one Line per port: event and lost change it, and in live mode nothing of it appears until redraw
 * is called. `drawn_` counts the live lines standing above the cursor, so other output to the same
 * terminal must come after clear. No lock is taken, so calls must not overlap between threads. The
 * free functions build their text from the results and print nothing, and summaryTable wraps its
 * lines through layout.
 */
#include "run/display.hpp"

#include <algorithm>
#include <sstream>

#include "base/text.hpp"
#include "run/events.hpp"

namespace scanlink {

using nlohmann::json;

namespace {

// The buffer bounds the text: snprintf cuts what does not fit in 31 characters.
std::string fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Counts bytes, and leaves a longer text as it is. summaryTable pads port names with its own
// `padded`, which counts textWidth instead, since a label may hold letters of several bytes.
std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string trimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Lines of `head` followed by `pieces` joined by `separator`, each line
// shorter than `columns` (0: one line, however long): a piece that does not
// fit goes on a new line after `indent` spaces, and one longer than such a
// line is cut.
std::string layout(const std::string& head, const std::vector<std::string>& pieces, const std::string& separator,
                   size_t indent, size_t columns) {
    // A head wider than half the line: the pieces all go on the lines
    // under it.
    const bool under = columns > 0 && indent > columns / 2;
    // Keeps about half of each line free for the pieces, however wide the head is.
    if (under) indent = columns / 2;
    const std::string margin(indent, ' ');
    std::string out;
    std::string line = head;
    if (under && !pieces.empty()) {
        out += trimRight(line) + "\n";
        line = margin;
    }
    bool fresh = true;  // no piece on the line yet
    // A line that is cut after a piece ends with the separator's mark.
    const size_t mark = textWidth(trimRight(separator));
    // With the head "ab: ", indent 4, separator ", " and 14 columns, the pieces "one", "two",
    // "three" give "ab: one, two," and then "three" under "one". The second piece fits as 12 + 1
    // is below 14, the 1 being room for the comma that ends a broken line.
    for (std::string piece : pieces) {
        const std::string joined = fresh ? line + piece : line + separator + piece;
        if (columns == 0 || textWidth(joined) + mark < columns) {
            line = joined;
            fresh = false;
            continue;
        }
        // A line holding no piece and no wider than the indent is kept, so that a piece too long
        // for any line starts beside its head instead of leaving the head alone.
        if (!fresh || textWidth(line) > indent) {
            out += trimRight(fresh ? line : line + separator) + "\n";
            line = margin;
        }
        // Too long for a line of its own: cut at its last blank that fits,
        // or where the line ends.
        while (textWidth(line) + textWidth(piece) >= columns) {
            // With 4 columns of margin and 16 in all, 11 are left: "alpha beta gamma" is cut at
            // the blank after "beta", and "gamma" goes to the next line. The search includes the
            // byte just after the part that fits, so a word that fills the line exactly stays
            // whole.
            size_t take = bytesOfWidth(piece, columns - 1 - textWidth(line));
            const size_t blank = piece.rfind(' ', take);
            if (blank != std::string::npos && blank > 0) take = blank;
            out += trimRight(line + piece.substr(0, take)) + "\n";
            // The blank at the cut is dropped, or the next line would start one column too far
            // right.
            piece.erase(0, piece[take] == ' ' ? take + 1 : take);
            line = margin;
        }
        line += piece;
        fresh = false;
    }
    return out + trimRight(line) + "\n";
}

// The words of a message, for `layout`; the whole message as it is when
// lines are not cut (columns 0).
std::vector<std::string> words(const std::string& text, size_t columns) {
    if (columns == 0) return {text};
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const size_t end = space == std::string::npos ? text.size() : space;
        // Several blanks in a row give no empty words, so layout puts a single separator between
        // words.
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string stepSummary(const json& step) {
    // A step that succeeded with a note says the note ("skipped as unchanged").
    const std::string result = step.value("result", "?");
    // Only a result of "ok" gives way to its note, so a failure is not hidden by one. An "ok" step
    // noted "skipped as unchanged" after two tries reads "skipped as unchanged (2 tries)".
    std::string s = step.value("step", "?") + ": " + (result == "ok" && step.contains("note") ? step.value("note", result) : result);
    const int tries = step.value("tries", 0);
    if (tries > 1) s += " (" + std::to_string(tries) + " tries)";
    return s;
}

}  // namespace

// The slot is an index into `lines_`. Lines are not removed or reordered, so it stays valid as
// more ports join.
size_t RunDisplay::add(const std::string& port) {
    lines_.push_back({});
    lines_.back().port = port;
    return lines_.size() - 1;
}

// Reads the JSON by the keys that the event types in events.cpp write; kinds not handled here,
// such as "step_end", change nothing. A slot that add did not return throws std::out_of_range.
void RunDisplay::event(size_t slot, const json& e) {
    Line& l = lines_.at(slot);
    const std::string kind = e.value("e", "");
    if (kind == "model") {
        l.model = e.value("model", "");
    } else if (kind == "step") {
        l.step = e.value("step", "");
        l.tries = e.value("try", 1);
        // A negative percent hides the bar and the rate until this step's first progress event, so
        // figures of the step before are not shown.
        l.pct = -1;
        l.stepStart = std::chrono::steady_clock::now();
        l.state = "running";
        if (mode_ == Mode::Plain && stepLines_) {
            std::string text = l.port + ": " + l.step;
            if (l.tries > 1) text += " (try " + std::to_string(l.tries) + ")";
            std::fprintf(out_, "%s\n", text.c_str());
            std::fflush(out_);
        }
    } else if (kind == "progress") {
        l.pct = e.value("pct", 0);
        l.bytes = e.value("bytes", uint64_t{0});
    } else if (kind == "waiting") {
        l.state = "waiting for a scanner";
        // render shows the state only while the step is empty, so each change to a resting state
        // has to clear the step. The model goes too, as the next scanner may be a different one.
        l.step.clear();
        l.model.clear();
    } else if (kind == "done") {
        const json& r = e.at("result");
        l.state = r.value("ok", false) ? "done" : "FAILED";
        l.step.clear();
        finished(r);
    }
}

// Prints nothing itself: the reason stands in the port's line from the next redraw on.
void RunDisplay::lost(size_t slot, const std::string& why) {
    lines_.at(slot).state = why;
    lines_.at(slot).step.clear();
}

std::string RunDisplay::render(const Line& l) const {
    size_t width = 4;
    for (const Line& other : lines_) width = std::max(width, other.port.size());
    std::string text = pad(l.port, width) + "  " + pad(l.model.empty() ? "-" : l.model, 5) + " ";
    if (l.step.empty()) return text + l.state;
    text += l.step;
    if (l.tries > 1) text += " (try " + std::to_string(l.tries) + ")";
    if (l.pct >= 0) {
        // The clamp keeps both lengths of the bar from going negative, which as size_t would ask
        // for a huge string. The bar has 20 cells of 5 percent: 47 percent gives 9 '#' and 11 '.'.
        const int pct = std::clamp(l.pct, 0, 100);
        // Percent and rate first: a narrow terminal cuts the bar, not them.
        const int filled = pct / 5;
        text += "  " + std::to_string(pct) + "%";
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - l.stepStart).count();
        // `bytes` stands for 100 percent, so the amount done is worked out from it: 200000 bytes
        // at 50 percent after 4 seconds give 25000 bytes a second. The first 0.2 seconds show no
        // rate, since dividing by so short a time gives wild figures.
        if (seconds > 0.2) text += "  " + humanBytes(static_cast<double>(l.bytes) * pct / 100.0 / seconds) + "/s";
        text += "  [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(20 - filled), '.') +
                "]";
    }
    return text;
}

void RunDisplay::redraw() {
    if (mode_ != Mode::Live) return;
    std::string frame;
    // Goes back up to the first live line. The test matters because terminals take a count of 0 in
    // this sequence as 1.
    if (drawn_ > 0) frame += "\x1b[" + std::to_string(drawn_) + "A";
    // A line longer than the terminal would wrap, and the cursor would no
    // longer go back to the first line: each is cut to the width.
    for (const Line& l : lines_) {
        std::string text = render(l);
        if (columns_ > 1 && text.size() >= columns_) text.resize(columns_ - 1);
        frame += "\r\x1b[2K" + text + "\n";
    }
    // Ports that joined since the last frame are counted from here on. The list does not shrink,
    // so no old line is left under the new frame.
    drawn_ = lines_.size();
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
}

void RunDisplay::clear() {
    if (mode_ != Mode::Live || drawn_ == 0) return;
    std::string frame = "\x1b[" + std::to_string(drawn_) + "A";
    for (size_t i = 0; i < drawn_; ++i) frame += "\r\x1b[2K\n";
    // Blanking the lines moved the cursor down again, so it goes up once more: the next output
    // starts where the first live line stood. With `drawn_` at 0 a second clear does nothing.
    frame += "\x1b[" + std::to_string(drawn_) + "A";
    drawn_ = 0;
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
}

void RunDisplay::finished(const json& result) {
    if (mode_ == Mode::Off) return;
    // The live lines go first, so the result takes their place and stays in the scrollback; the
    // next redraw puts the live lines under it.
    clear();
    std::fprintf(out_, "%s\n", resultLine(result).c_str());
    std::fflush(out_);
}

// A result's port as shown: its label or name with its stable identity
// (run adds "name"), else the port.
static std::string shownPort(const json& r) { return r.contains("name") ? r["name"].get<std::string>() : r.value("port", "?"); }

std::string resultLine(const json& r) {
    // A good dry run says "checked" rather than "ok", since nothing was changed; a failed one says
    // FAILED like any other.
    std::string text = shownPort(r) + "  " + (r.contains("model") ? r["model"].get<std::string>() : "-") +
                       "  " + (r.value("ok", false) ? (r.value("dry_run", false) ? "checked" : "ok") : "FAILED") + "  " +
                       fixed(r.value("seconds", 0.0), 1) + " s";
    if (r.contains("error")) text += "  " + r["error"].get<std::string>();
    return text;
}

std::string summaryTable(std::vector<json> results, size_t columns) {
    // Sorts by the plain port, even where a name is shown instead, and byte by byte:
    // "/dev/ttyUSB10" comes before "/dev/ttyUSB2". Results with equal ports keep the order they
    // came in.
    std::stable_sort(results.begin(), results.end(),
                     [](const json& a, const json& b) { return a.value("port", "") < b.value("port", ""); });
    size_t portWidth = 4;
    for (const json& r : results) portWidth = std::max(portWidth, textWidth(shownPort(r)));
    auto padded = [](std::string s, size_t w) {
        const size_t n = textWidth(s);
        if (n < w) s.append(w - n, ' ');
        return s;
    };
    // "steps" heads its column, or the lines under the rows when the
    // column starts too far to the right.
    const std::string header = padded("port", portWidth) + "  model  result   time    ";
    std::string out = layout(header, {"steps"}, "", textWidth(header), columns);
    // Port and step of each device file left deleted (a port name may hold
    // colons: /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0).
    std::vector<std::pair<std::string, std::string>> lost;
    size_t good = 0;
    for (const json& r : results) {
        const bool ok = r.value("ok", false);
        good += ok ? 1 : 0;
        std::vector<std::string> steps;
        size_t notRun = 0;
        if (r.contains("steps"))
            for (const json& st : r["steps"]) {
                if (st.value("result", "") == "not run") {
                    ++notRun;
                    continue;
                }
                steps.push_back(stepSummary(st));
            }
        // Goes through Result so that the rule for a lost file is kept in one place, in lostSteps.
        for (const std::string& step : r.get<Result>().lostSteps()) lost.emplace_back(shownPort(r), step);
        if (notRun > 0)
            steps.push_back("(" + std::to_string(notRun) + (notRun == 1 ? " step" : " steps") + " not run)");
        const std::string head = padded(shownPort(r), portWidth) + "  " +
                                 pad(r.contains("model") ? r["model"].get<std::string>() : "-", 5) + "  " +
                                 pad(ok ? "ok" : "FAILED", 6) + "  " + pad(fixed(r.value("seconds", 0.0), 1) + " s", 6) +
                                 "  ";
        // The steps go on under their column; the count of steps not run
        // follows the last without a comma.
        std::vector<std::string> pieces = steps;
        // Joins the count to the last step shown: "write A: failed" and "(2 steps not run)" become
        // one piece. When no step ran, the count is the only piece and stays as it is.
        if (notRun > 0 && pieces.size() > 1) {
            pieces.pop_back();
            pieces.back() += " " + steps.back();
        }
        out += layout(head, pieces, ", ", textWidth(head), columns);
        if (!ok && r.contains("error"))
            out += layout(std::string(portWidth, ' ') + "  -> ", words(r["error"].get<std::string>(), columns), " ",
                          portWidth + 5, columns);
    }
    out += std::to_string(good) + " of " + std::to_string(results.size()) + " scanners succeeded\n";
    // These warnings come after the totals, so they are the last thing on the screen.
    for (const auto& [port, step] : lost) {
        // A step called "write A.DAT" is shown as the file "A.DAT"; any other step is shown by its
        // whole name.
        const std::string file = step.rfind("write ", 0) == 0 ? step.substr(6) : step;
        std::vector<std::string> pieces = {port + ":"};
        for (std::string& w : words("the scanner was left WITHOUT " + file +
                                        " (deleted, not written again): run the job on it again",
                                    columns))
            pieces.push_back(std::move(w));
        out += layout("!!! ", pieces, " ", 4, columns);
    }
    return out;
}

std::string collectedFiles(const std::vector<CollectedFile>& files) {
    std::ostringstream out;
    for (const CollectedFile& c : files) {
        // Twelve digits of the hash are enough to compare by eye; substr also takes a shorter or
        // empty hash.
        out << (c.skipped ? "unchanged: " : "collected: ") << c.port << " " << c.deviceFile << " -> " << c.pcFile
            << " (" << c.size << " bytes, sha256 " << c.sha256.substr(0, 12) << ")";
        if (c.skipped) out << ", skipped as unchanged";
        if (c.deleted) out << ", deleted after collection";
        out << "\n";
    }
    return out.str();
}

std::string dryRunPlans(const std::vector<json>& results) {
    std::ostringstream out;
    out << "dry run: nothing on the scanners was changed\n";
    for (const json& r : results) {
        // Results without a plan are passed over. A plan must hold "program" (null when there is
        // none) and "writes", and each read must hold "held", because they are read with [] on a
        // constant object, which does not allow a missing key. Reads, clock and verify may be
        // absent.
        if (!r.contains("plan")) continue;
        const json& plan = r["plan"];
        out << shownPort(r) << " (" << r.value("model", "") << "), program on the scanner: "
            << (plan["program"].is_null() ? std::string("none") : plan["program"].get<std::string>()) << "\n";
        for (const json& w : plan["writes"]) {
            out << "  would write " << w["file"].get<std::string>() << " (" << w["bytes"].get<uint64_t>()
                << " bytes) to " << w["device_file"].get<std::string>() << " (index " << w["index"].get<int>()
                << ", region " << w["region"].get<uint32_t>() << " bytes)\n";
            if (w.contains("sha256"))
                out << "    sha256 " << w["sha256"].get<std::string>()
                    << (w.value("pinned", false) ? " (pinned by the job, matches)" : " (not pinned)") << "\n";
        }
        if (plan.contains("reads"))
            for (const json& rd : plan["reads"]) {
                const std::string file = rd.value("device_file", "?");
                const std::string index = std::to_string(rd.value("index", 0));
                if (rd["held"] == false) {
                    out << "  " << file << " (index " << index << ") is not held: nothing to collect"
                        << (rd.value("required", false) ? " (required: this scanner would fail)" : "") << "\n";
                    // With no file on the scanner, the lines about collecting and deleting it do
                    // not apply.
                    continue;
                }
                out << "  would collect " << file << " (index " << index << ") into " << rd.value("pc_file", "?")
                    << (rd.value("new_only", true) ? " (unless unchanged since the last copy)" : "") << "\n";
                if (rd.value("delete_after", false))
                    out << "    then delete " << file << " on the scanner, once its copy is whole on disk\n";
            }
        if (plan.contains("clock")) out << "  would set the clock to " << plan["clock"].get<uint32_t>() << "\n";
        if (plan.value("verify", false)) out << "  would read every file back and compare\n";
    }
    return out.str();
}

}  // namespace scanlink
