// The header-only form: the same code in native and cross builds.

#include "run/job.hpp"

#include <fstream>
#include <set>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "base/clock_value.hpp"
#include "base/errors.hpp"
#include "base/sha256.hpp"
#include "device/guards.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

namespace {

std::string joinLines(const fs::path& file, const std::vector<std::string>& problems) {
    std::string text = "job file " + file.string() + ":";
    for (const auto& p : problems) text += "\n  " + p;
    return text;
}

std::string where(const toml::node& node) {
    const auto& at = node.source().begin;
    return at.line > 0 ? " (line " + std::to_string(at.line) + ")" : std::string();
}

// The names a model's table allows, for messages: "0 to 4".
std::string indexRange(const m::Model& model) {
    return "0 to " + std::to_string(model.files.size() - 1);
}

void checkFile(JobWrite& w, const std::string& label, std::vector<std::string>& problems) {
    std::error_code ec;
    const auto status = fs::status(w.path, ec);
    if (ec || !fs::exists(status)) {
        problems.push_back(label + ": no such file: " + w.path.string());
        return;
    }
    if (!fs::is_regular_file(status)) {
        problems.push_back(label + ": not a regular file: " + w.path.string());
        return;
    }
    std::ifstream in(w.path, std::ios::binary);
    if (!in) {
        problems.push_back(label + ": cannot read " + w.path.string());
        return;
    }
    w.size = fs::file_size(w.path, ec);
    if (ec) {
        problems.push_back(label + ": cannot read the size of " + w.path.string());
        return;
    }
    w.readable = true;
    if (w.sha256.empty()) return;
    std::string error;
    const std::string actual = sha256File(w.path, error);
    if (actual.empty())
        problems.push_back(label + ": cannot read " + w.path.string() + " to check its SHA-256: " + error);
    else if (const std::string mismatch = pinMismatch(w, actual); !mismatch.empty())
        problems.push_back(label + ": " + mismatch);
}

}  // namespace

JobError::JobError(const fs::path& file, std::vector<std::string> list)
    : std::runtime_error(joinLines(file, list)), problems(std::move(list)) {}

std::vector<std::string> jobProblemsFor(const Job& job, const m::Model& model) {
    std::vector<std::string> problems;
    const std::string name(model.name);
    for (size_t i = 0; i < job.writes.size(); ++i) {
        const JobWrite& w = job.writes[i];
        const std::string label = "write #" + std::to_string(i + 1) + " (index " + std::to_string(w.index) + ")";
        if (w.index < 0 || static_cast<size_t>(w.index) >= model.files.size()) {
            problems.push_back(label + ": index " + std::to_string(w.index) + " is outside the " + name +
                               " table (" + indexRange(model) + ")");
            continue;
        }
        if (!w.readable) continue;  // said already
        try {
            checkFitsRegion(model, w.index, w.path.string());
        } catch (const UsageError& e) {
            problems.push_back(label + ": " + e.what());
        }
    }
    if (job.clock && !model.hasClock) problems.push_back("clock: the " + name + " has no clock");
    return problems;
}

std::string pinMismatch(const JobWrite& w, const std::string& actual) {
    if (w.sha256.empty() || actual == w.sha256) return {};
    return w.file + " has changed since the job pinned it: its SHA-256 is now " + actual + ", the job pins " +
           w.sha256 + "; nothing was sent";
}

std::optional<uint32_t> jobClockValue(const Job& job) {
    if (!job.clock) return std::nullopt;
    return parseClock(*job.clock);
}

Job loadJob(const fs::path& file) {
    Job job;
    job.source = file;
    std::vector<std::string> problems;
    {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) throw JobError(file, {"no such file"});
        std::ifstream probe(file);
        if (!probe) throw JobError(file, {"cannot read it"});
    }
    toml::parse_result parsed = toml::parse_file(file.string());
    if (!parsed) {
        const auto& err = parsed.error();
        throw JobError(file, {std::string(err.description()) + " (line " +
                              std::to_string(err.source().begin.line) + ", column " +
                              std::to_string(err.source().begin.column) + ")"});
    }
    const toml::table& top = parsed.table();
    const fs::path base = file.parent_path();

    static const std::set<std::string> topKeys = {"model", "ex-type", "clock", "verify", "write"};
    for (auto&& [key, node] : top)
        if (!topKeys.contains(std::string(key.str())))
            problems.push_back("unknown key '" + std::string(key.str()) + "'" + where(node) +
                               " (model, ex-type, clock, verify, write)");

    if (const toml::node* n = top.get("model")) {
        if (const auto s = n->value<std::string>(); s && m::findModel(*s) != nullptr)
            job.model = *s;
        else
            problems.push_back("model" + where(*n) + ": K410 or Q580");
    }
    if (const toml::node* n = top.get("ex-type")) {
        if (const auto b = n->value<bool>())
            job.exType = *b;
        else
            problems.push_back("ex-type" + where(*n) + ": true or false");
    }
    if (const toml::node* n = top.get("verify")) {
        if (const auto b = n->value<bool>())
            job.verify = *b;
        else
            problems.push_back("verify" + where(*n) + ": true or false");
    }
    if (const toml::node* n = top.get("clock")) {
        std::optional<std::string> text;
        if (const auto s = n->value_exact<std::string>())
            text = *s;
        else if (const auto i = n->value_exact<int64_t>(); i && *i >= 0 && *i <= 0xFFFFFFFFll)
            text = std::to_string(*i);
        if (text && parseClock(*text))
            job.clock = *text;
        else
            problems.push_back("clock" + where(*n) + ": \"now\" or a number from 0 to 4294967295");
    }

    if (const toml::node* n = top.get("write")) {
        const toml::array* writes = n->as_array();
        if (writes == nullptr || !writes->is_array_of_tables()) {
            problems.push_back("write" + where(*n) + ": a list of [[write]] tables");
        } else {
            for (size_t i = 0; i < writes->size(); ++i) {
                const toml::table& t = *writes->get(i)->as_table();
                const std::string label = "write #" + std::to_string(i + 1) + where(t);
                for (auto&& [key, node] : t)
                    if (key.str() != "index" && key.str() != "file" && key.str() != "sha256")
                        problems.push_back(label + ": unknown key '" + std::string(key.str()) + "'" + where(node) +
                                           " (index, file, sha256)");
                JobWrite w;
                bool complete = true;
                if (const toml::node* pin = t.get("sha256")) {
                    std::string text = pin->value_exact<std::string>().value_or("");
                    for (char& c : text)
                        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
                    if (isSha256Hex(text)) {
                        w.sha256 = text;
                    } else {
                        problems.push_back(label + ": sha256" + where(*pin) + ": 64 hexadecimal digits");
                        complete = false;
                    }
                }
                if (const auto idx = t["index"].value_exact<int64_t>(); idx && *idx >= -1000000 && *idx <= 1000000) {
                    w.index = static_cast<int>(*idx);
                } else {
                    problems.push_back(label + ": index missing or not a whole number");
                    complete = false;
                }
                if (const auto f = t["file"].value_exact<std::string>(); f && !f->empty()) {
                    w.file = *f;
                    // TOML text is UTF-8, whatever the system's code page.
                    const fs::path named(std::u8string(reinterpret_cast<const char8_t*>(f->data()), f->size()));
                    w.path = named.is_absolute() ? named : base / named;
                    checkFile(w, label, problems);
                } else {
                    problems.push_back(label + ": file missing or not a text");
                    complete = false;
                }
                if (complete) job.writes.push_back(std::move(w));
            }
        }
    }
    // Two writes to one index: the second would replace the first on the
    // scanner, and the verify of the first could only fail, after the change.
    for (size_t i = 0; i < job.writes.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (job.writes[j].index == job.writes[i].index) {
                problems.push_back("index " + std::to_string(job.writes[i].index) + " is written twice (" +
                                   job.writes[j].file + " and " + job.writes[i].file +
                                   "): a scanner keeps one file per index");
                break;
            }
    if (job.writes.empty() && !job.clock && problems.empty())
        problems.push_back("nothing to do: no [[write]] and no clock");

    if (!job.model.empty()) {
        const auto more = jobProblemsFor(job, *m::findModel(job.model));
        problems.insert(problems.end(), more.begin(), more.end());
    } else {
        // An index that no model's table has is wrong whatever answers.
        size_t largest = 0;
        for (const auto& model : m::kModels) largest = std::max(largest, model.files.size());
        for (const auto& w : job.writes)
            if (w.index < 0 || static_cast<size_t>(w.index) >= largest)
                problems.push_back("index " + std::to_string(w.index) + " (" + w.file +
                                   ") is outside every model's table (0 to " + std::to_string(largest - 1) + ")");
    }
    if (!problems.empty()) throw JobError(file, std::move(problems));
    return job;
}

}  // namespace scanlink
