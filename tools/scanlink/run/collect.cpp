/*
 * Turns a job's `into` template into a relative path and stores bytes under it without replacing a
 * file. intoTemplateProblem checks the template, expandInto fills it from a CollectNames whose
 * date and time setRunTime sets, and storeWithoutReplacing writes a temporary beside the target
 * and then tries numbered names until one is free. The checks come first because the expansion
 * relies on them: it looks up fields and closing braces without testing the answer.
 */
#include "run/collect.hpp"

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "sys/durable.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace fs = std::filesystem;

namespace {

// Must name the same fields as fieldValue below. A name listed here alone would pass the template
// check, and expandInto would then dereference a null pointer.
constexpr std::array<const char*, 7> kFields = {"label", "port", "model", "file", "date", "time", "run"};

// The pointer refers into `n`, so it is valid only as long as `n` is.
const std::string* fieldValue(const CollectNames& n, const std::string& field) {
    if (field == "label") return &n.label;
    if (field == "port") return &n.port;
    if (field == "model") return &n.model;
    if (field == "file") return &n.file;
    if (field == "date") return &n.date;
    if (field == "time") return &n.time;
    if (field == "run") return &n.run;
    return nullptr;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The parts of a template split at its separators (either kind: a job file
// runs on both systems).
std::vector<std::string> parts(const std::string& text) {
    // Starting with one empty part lets out.back() work from the first character on. Empty parts
    // are kept: "a//b" gives "a", "", "b" and "a/" gives "a", "", which is how intoTemplateProblem
    // finds doubled and trailing separators.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (isSeparator(c))
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool reservedOnWindows(const std::string& part) {
    // Windows ignores the extension of a device name, so only the text before the first dot
    // counts: "nul.tar.gz" gives "NUL". COM and LPT need exactly one digit from 1 to 9, so "COM10"
    // is an ordinary name.
    const std::string stem = upper(part.substr(0, part.find('.')));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

}  // namespace

void setRunTime(CollectNames& names, std::time_t when) {
    const std::tm t = localTime(when);
    char date[32];
    char time[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    std::snprintf(time, sizeof time, "%02d-%02d-%02d", t.tm_hour, t.tm_min, t.tm_sec);
    names.date = date;
    names.time = time;
}

std::string intoTemplateProblem(const std::string& into) {
    if (into.empty()) return "into is empty: it names the PC file, relative to the job file";
    // The second test catches a drive letter even without a separator after it, as in "C:data".
    if (isSeparator(into.front()) || (into.size() >= 2 && into[1] == ':'))
        return "into \"" + into + "\" is an absolute path: a collected file stays inside the job file's folder";
    for (const std::string& part : parts(into)) {
        if (part == "..")
            return "into \"" + into + "\" has a \"..\" part: a collected file stays inside the job file's folder";
        if (part == ".") return "into \"" + into + "\" has a \".\" part: name each folder";
        if (part.empty()) return "into \"" + into + "\" has an empty part (two separators together, or one at the end)";
    }
    // Walks the braces. Since a known field name holds no separator, "{la/bel}" is refused here as
    // unknown, and expandInto can rely on finding each '}' in the same part as its '{'.
    for (size_t at = 0; at < into.size(); ++at) {
        if (into[at] == '}') return "into \"" + into + "\" has a '}' without its '{'";
        if (into[at] != '{') continue;
        const size_t close = into.find('}', at);
        if (close == std::string::npos) return "into \"" + into + "\" has a '{' without its '}'";
        const std::string field = into.substr(at + 1, close - at - 1);
        bool known = false;
        for (const char* f : kFields) known = known || field == f;
        if (!known)
            return "into \"" + into + "\" has an unknown field {" + field +
                   "} (label, port, model, file, date, time, run)";
        // Goes on after the closing brace; otherwise the next pass would take it for a '}' without
        // its '{'.
        at = close;
    }
    return {};
}

std::string safeNamePart(const std::string& text) {
    std::string s;
    for (char c : text) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for
        // control characters; as unsigned they are 0x80 or more and are kept.
        const auto u = static_cast<unsigned char>(c);
        const bool bad = u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
                         c == '"' || c == '<' || c == '>' || c == '|';
        s += bad ? '_' : c;
    }
    if (s.empty() || s == "." || s == "..") return std::string(1, '_');
    if (s.back() == '.' || s.back() == ' ') s.back() = '_';
    // Joined in steps: g++ 12 misreads "text" + std::string at -O3 (a false
    // -Wrestrict in the Windows builds).
    if (reservedOnWindows(s)) s.insert(s.begin(), '_');
    return s;
}

std::optional<fs::path> expandInto(const std::string& into, const CollectNames& names) {
    if (!intoTemplateProblem(into).empty()) return std::nullopt;
    fs::path out;
    // The template is split before its fields are filled, and safeNamePart takes separators out of
    // the values, so a value cannot add a folder: "{label}/{file}" with the label "A/B" gives
    // "A_B/Q580T.DAT".
    for (const std::string& part : parts(into)) {
        std::string expanded;
        for (size_t at = 0; at < part.size(); ++at) {
            if (part[at] != '{') {
                expanded += part[at];
                continue;
            }
            const size_t close = part.find('}', at);
            expanded += safeNamePart(*fieldValue(names, part.substr(at + 1, close - at - 1)));
            at = close;
        }
        // Fields side by side may make a part of dots alone ("{a}{b}"
        // of "_" and "."): never a step out of the folder.
        if (expanded.find_first_not_of('.') == std::string::npos) expanded.assign(1, '_');
        // TOML text is UTF-8, whatever the system's code page.
        out /= fs::path(std::u8string(reinterpret_cast<const char8_t*>(expanded.data()), expanded.size()));
    }
    return out;
}

fs::path numberedName(const fs::path& name, int n) {
    if (n <= 1) return name;
    const fs::path file = name.filename();
    // Only the last extension is split off: "a.tar.gz" gives "a.tar-2.gz" for n = 2.
    const std::string stem = file.stem().string();
    const std::string ext = file.extension().string();
    return name.parent_path() / (stem + "-" + std::to_string(n) + ext);
}

fs::path lastNumberedCopy(const fs::path& name) {
    std::error_code ec;
    fs::path last;
    for (int n = 1; n < 100000; ++n) {
        const fs::path p = numberedName(name, n);
        // symlink_status does not follow links, so a link whose target is gone still counts as a
        // taken name.
        if (!fs::exists(fs::symlink_status(p, ec))) break;
        last = p;
    }
    return last;
}

// The answer holds only for the moment of the look, as another program may take the name next.
// storeWithoutReplacing therefore does not use it and finds its name by trying.
fs::path nextFreeName(const fs::path& name) {
    std::error_code ec;
    for (int n = 1;; ++n) {
        const fs::path p = numberedName(name, n);
        if (!fs::exists(fs::symlink_status(p, ec))) return p;
    }
}

fs::path storeWithoutReplacing(const fs::path& wanted, const std::vector<uint8_t>& bytes, const StoreHooks& hooks) {
    const fs::path folder = wanted.parent_path();
    std::error_code ec;
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) throw std::runtime_error("cannot make the folder " + folder.string() + ": " + ec.message());
    }
    std::random_device random;
    char suffix[40];
    // Sixteen random hex digits keep two runs storing the same file from sharing a temporary:
    // ".Q580T.DAT.", the digits, then ".part". The shared folder keeps the temporary and the final
    // name on one file system.
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.part", random(), random());
    std::string hidden(1, '.');
    hidden += wanted.filename().string();
    hidden += suffix;
    const fs::path temporary = folder / hidden;
    if (hooks.temporary) hooks.temporary(temporary);
    std::string error;
    if (!writeNewFileSynced(temporary, bytes, error)) {
        if (hooks.temporary) hooks.temporary({});
        throw std::runtime_error(error);
    }
    for (int n = 1; n < 100000; ++n) {
        const fs::path name = numberedName(wanted, n);
        // The placing itself, not an earlier look, says whether a name is taken; on Taken the loop
        // goes on to the next number with the same temporary.
        switch (placeWithoutReplacing(temporary, name, error)) {
            case PlaceOutcome::Placed:
                if (hooks.temporary) hooks.temporary({});
                // A failure here throws although the file already has its final name: the bytes
                // are in place, but the folder's entry is not known to be on disk.
                if (!syncFolder(folder, error)) throw std::runtime_error(error);
                return name;
            case PlaceOutcome::Taken:
                continue;
            case PlaceOutcome::Failed:
                // Removing with `ec` keeps a second failure from throwing and hiding the reason in
                // `error`.
                fs::remove(temporary, ec);
                if (hooks.temporary) hooks.temporary({});
                throw std::runtime_error(error);
        }
    }
    fs::remove(temporary, ec);
    if (hooks.temporary) hooks.temporary({});
    throw std::runtime_error("every numbered name of " + wanted.string() + " is taken");
}

}  // namespace scanlink
