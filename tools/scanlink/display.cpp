#include "display.hpp"

#include <algorithm>

#include "progress.hpp"

namespace scanlink {

using nlohmann::json;

namespace {

std::string fixed(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

std::string stepSummary(const json& step) {
    std::string s = step.value("step", "?") + ": " + step.value("result", "?");
    const int tries = step.value("tries", 0);
    if (tries > 1) s += " (" + std::to_string(tries) + " tries)";
    return s;
}

}  // namespace

size_t RunDisplay::add(const std::string& port) {
    lines_.push_back({});
    lines_.back().port = port;
    return lines_.size() - 1;
}

void RunDisplay::event(size_t slot, const json& e) {
    Line& l = lines_.at(slot);
    const std::string kind = e.value("e", "");
    if (kind == "model") {
        l.model = e.value("model", "");
    } else if (kind == "step") {
        l.step = e.value("step", "");
        l.tries = e.value("try", 1);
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
        l.step.clear();
        l.model.clear();
    } else if (kind == "done") {
        const json& r = e.at("result");
        l.state = r.value("ok", false) ? "done" : "FAILED";
        l.step.clear();
        finished(r);
    }
}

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
        const int pct = std::clamp(l.pct, 0, 100);
        // Percent and rate first: a narrow terminal cuts the bar, not them.
        const int filled = pct / 5;
        text += "  " + std::to_string(pct) + "%";
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - l.stepStart).count();
        if (seconds > 0.2) text += "  " + humanBytes(static_cast<double>(l.bytes) * pct / 100.0 / seconds) + "/s";
        text += "  [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(20 - filled), '.') +
                "]";
    }
    return text;
}

void RunDisplay::redraw() {
    if (mode_ != Mode::Live) return;
    std::string frame;
    if (drawn_ > 0) frame += "\x1b[" + std::to_string(drawn_) + "A";
    // A line longer than the terminal would wrap, and the cursor would no
    // longer go back to the first line: each is cut to the width.
    for (const Line& l : lines_) {
        std::string text = render(l);
        if (columns_ > 1 && text.size() >= columns_) text.resize(columns_ - 1);
        frame += "\r\x1b[2K" + text + "\n";
    }
    drawn_ = lines_.size();
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
}

void RunDisplay::clear() {
    if (mode_ != Mode::Live || drawn_ == 0) return;
    std::string frame = "\x1b[" + std::to_string(drawn_) + "A";
    for (size_t i = 0; i < drawn_; ++i) frame += "\r\x1b[2K\n";
    frame += "\x1b[" + std::to_string(drawn_) + "A";
    drawn_ = 0;
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
}

void RunDisplay::finished(const json& result) {
    if (mode_ == Mode::Off) return;
    clear();
    std::fprintf(out_, "%s\n", resultLine(result).c_str());
    std::fflush(out_);
}

std::string resultLine(const json& r) {
    std::string text = r.value("port", "?") + "  " + (r.contains("model") ? r["model"].get<std::string>() : "-") +
                       "  " + (r.value("ok", false) ? (r.value("dry_run", false) ? "checked" : "ok") : "FAILED") + "  " +
                       fixed(r.value("seconds", 0.0), 1) + " s";
    if (r.contains("error")) text += "  " + r["error"].get<std::string>();
    return text;
}

std::string summaryTable(std::vector<json> results) {
    std::stable_sort(results.begin(), results.end(),
                     [](const json& a, const json& b) { return a.value("port", "") < b.value("port", ""); });
    size_t portWidth = 4;
    for (const json& r : results) portWidth = std::max(portWidth, r.value("port", "").size());
    std::string out = pad("port", portWidth) + "  model  result   time    steps\n";
    // Port and step of each device file left deleted (a port name may hold
    // colons: /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0).
    std::vector<std::pair<std::string, std::string>> lost;
    size_t good = 0;
    for (const json& r : results) {
        const bool ok = r.value("ok", false);
        good += ok ? 1 : 0;
        std::string steps;
        size_t notRun = 0;
        if (r.contains("steps"))
            for (const json& st : r["steps"]) {
                if (st.value("result", "") == "not run") {
                    ++notRun;
                    continue;
                }
                if (!steps.empty()) steps += ", ";
                steps += stepSummary(st);
                if (st.value("device_file_lost", false)) lost.emplace_back(r.value("port", ""), st.value("step", ""));
            }
        if (notRun > 0) steps += " (" + std::to_string(notRun) + (notRun == 1 ? " step" : " steps") + " not run)";
        out += pad(r.value("port", "?"), portWidth) + "  " +
               pad(r.contains("model") ? r["model"].get<std::string>() : "-", 5) + "  " + pad(ok ? "ok" : "FAILED", 6) +
               "  " + pad(fixed(r.value("seconds", 0.0), 1) + " s", 6) + "  " + steps + "\n";
        if (!ok && r.contains("error")) out += pad("", portWidth) + "  -> " + r["error"].get<std::string>() + "\n";
    }
    out += std::to_string(good) + " of " + std::to_string(results.size()) + " scanners succeeded\n";
    for (const auto& [port, step] : lost) {
        const std::string file = step.rfind("write ", 0) == 0 ? step.substr(6) : step;
        out += "!!! " + port + ": the scanner was left WITHOUT " + file +
               " (deleted, not written again): run the job on it again\n";
    }
    return out;
}

}  // namespace scanlink
