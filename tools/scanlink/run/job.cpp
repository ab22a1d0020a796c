// The header-only form: the same code in native and cross builds.

#include "run/job.hpp"

#include <fstream>
#include <set>

// Both macros must stand before the include, since toml++ reads them there. With exceptions off,
// parsing returns a result that converts to false on a syntax error, which loadJob tests instead
// of catching a throw.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "base/clock_value.hpp"
#include "base/errors.hpp"
#include "base/sha256.hpp"
#include "device/guards.hpp"
#include "run/collect.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

namespace {

// Builds the text that what() returns for a JobError: a heading with the file, then each problem
// indented on a line of its own.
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
    // Needs a table with at least one entry: size() is unsigned, so 0 - 1 would wrap to a huge
    // number.
    return "0 to " + std::to_string(model.files.size() - 1);
}

// Fills in the write's size and readable flag and adds at most one problem, stopping at the first
// test that fails. w.path and w.sha256 must be set before the call.
void checkFile(JobWrite& w, const std::string& label, std::vector<std::string>& problems) {
    std::error_code ec;
    const auto status = fs::status(w.path, ec);
    if (ec || !fs::exists(status)) {
        problems.push_back(label + ": no such file: " + w.path.string());
        return;
    }
    // Tested before the open below, because on POSIX systems opening a named pipe for reading
    // would wait for a writer.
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
    // Set before the pin is compared, so a file that has changed still gets its region check in
    // jobProblemsFor and both problems are told in one go.
    w.readable = true;
    if (w.sha256.empty()) return;
    std::string error;
    const std::string actual = sha256File(w.path, error);
    // An empty digest is taken as a failure to read, with the reason in `error`; only a real
    // digest goes on to be compared with the pin.
    if (actual.empty())
        problems.push_back(label + ": cannot read " + w.path.string() + " to check its SHA-256: " + error);
    else if (const std::string mismatch = pinMismatch(w, actual); !mismatch.empty())
        problems.push_back(label + ": " + mismatch);
}

// A boolean key of a table: its value, or a problem said.
void readBool(const toml::table& t, const char* key, const std::string& label, bool& out,
              std::vector<std::string>& problems) {
    // An absent key leaves `out` as it was, so the default the caller holds stands. A value of
    // another type also leaves it, but adds a problem.
    if (const toml::node* n = t.get(key)) {
        if (const auto b = n->value_exact<bool>())
            out = *b;
        else
            problems.push_back(label + ": " + key + where(*n) + ": true or false");
    }
}

// The [[NAME]] tables of the job, or a problem said.
const toml::array* tablesOf(const toml::table& top, const char* name, std::vector<std::string>& problems) {
    const toml::node* n = top.get(name);
    // Null stands for both an absent key and a malformed one. Callers need not tell them apart,
    // because the malformed case has already added its problem and that alone makes loadJob fail.
    if (n == nullptr) return nullptr;
    const toml::array* list = n->as_array();
    // toml++ answers false for an empty array too, so `read = []` is a problem. Passing this test
    // is what lets the callers dereference as_table() on each element without a check.
    if (list == nullptr || !list->is_array_of_tables()) {
        problems.push_back(std::string(name) + where(*n) + ": a list of [[" + name + "]] tables");
        return nullptr;
    }
    return list;
}

// The limits only keep the cast from 64 bits to int exact; they are not a model's range. An index
// of -1 passes here and is refused later against the model's table, while 2000000 gives nothing.
std::optional<int> indexOf(const toml::table& t) {
    if (const auto idx = t["index"].value_exact<int64_t>(); idx && *idx >= -1000000 && *idx <= 1000000)
        return static_cast<int>(*idx);
    return std::nullopt;
}

// Makes a misspelt key, such as new_only for new-only, an error rather than a setting silently
// ignored. `listed` holds the same names as `known`, in the order to show them, which a sorted set
// would lose; a new key has to go into both.
void unknownKeys(const toml::table& t, const std::string& label, const std::set<std::string>& known,
                 const std::string& listed, std::vector<std::string>& problems) {
    for (auto&& [key, node] : t)
        if (!known.contains(std::string(key.str())))
            problems.push_back(label + ": unknown key '" + std::string(key.str()) + "'" + where(node) + " (" + listed +
                               ")");
}

constexpr std::string_view kProgramDelete =
    "deleting the scanner's program (index 0) needs allow-program = true in the job";

}  // namespace

// A deletion can be asked for in two ways, by delete-after on the read or by a [[delete]] table of
// the same index, and either one is enough.
bool Job::deletesAfterRead(int index) const {
    for (const JobRead& r : reads)
        if (r.index == index && r.deleteAfter) return true;
    return std::find(deletes.begin(), deletes.end(), index) != deletes.end();
}

// The base class is initialised before the member, so joinLines reads the list before it is moved
// into `problems`.
JobError::JobError(const fs::path& file, std::vector<std::string> list)
    : std::runtime_error(joinLines(file, list)), problems(std::move(list)) {}

// Collects every problem instead of stopping at the first. The model is a parameter and need not
// be the one the job names, so a job without a model can be checked against any of them. An empty
// list means the job fits.
std::vector<std::string> jobProblemsFor(const Job& job, const m::Model& model) {
    std::vector<std::string> problems;
    const std::string name(model.name);
    for (size_t i = 0; i < job.writes.size(); ++i) {
        const JobWrite& w = job.writes[i];
        const std::string label = "write #" + std::to_string(i + 1) + " (index " + std::to_string(w.index) + ")";
        if (w.index < 0 || static_cast<size_t>(w.index) >= model.files.size()) {
            problems.push_back(label + ": index " + std::to_string(w.index) + " is outside the " + name +
                               " table (" + indexRange(model) + ")");
            // The region check below takes the index as an entry of the model's table, so it is
            // skipped for an index outside it.
            continue;
        }
        if (!w.readable) continue;  // said already
        // checkFitsRegion reports a misfit by throwing UsageError. Catching it per write turns it
        // into one line of the list, and the remaining writes are still checked.
        try {
            checkFitsRegion(model, w.index, w.path.string());
        } catch (const UsageError& e) {
            problems.push_back(label + ": " + e.what());
        }
    }
    const auto outside = [&](int index) { return index < 0 || static_cast<size_t>(index) >= model.files.size(); };
    for (size_t i = 0; i < job.reads.size(); ++i)
        if (outside(job.reads[i].index))
            problems.push_back("read #" + std::to_string(i + 1) + ": index " + std::to_string(job.reads[i].index) +
                               " is outside the " + name + " table (" + indexRange(model) + ")");
    for (size_t i = 0; i < job.deletes.size(); ++i)
        if (outside(job.deletes[i]))
            problems.push_back("delete #" + std::to_string(i + 1) + ": index " + std::to_string(job.deletes[i]) +
                               " is outside the " + name + " table (" + indexRange(model) + ")");
    if (job.clock && !model.hasClock) problems.push_back("clock: the " + name + " has no clock");
    return problems;
}

// An empty text means no objection: either the write has no pin or the digests agree. The
// comparison is of plain text, so both sides must use lowercase digits; loadJob lowers the pin for
// this.
std::string pinMismatch(const JobWrite& w, const std::string& actual) {
    if (w.sha256.empty() || actual == w.sha256) return {};
    return w.file + " has changed since the job pinned it: its SHA-256 is now " + actual + ", the job pins " +
           w.sha256 + "; nothing was sent";
}

// The job keeps the clock as text, and it is parsed anew at each call. Nothing is returned when
// the job sets no clock; loadJob has already refused a text that parseClock does not accept.
std::optional<uint32_t> jobClockValue(const Job& job) {
    if (!job.clock) return std::nullopt;
    return parseClock(*job.clock);
}

// A file that cannot be opened or parsed throws at once with a single problem. After that,
// problems are gathered through the whole file and thrown together at the end, so one attempt
// shows them all. The order of the sections matters: allow-program is read before reads and
// deletes, reads before deletes, and the checks across tables come last.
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
    // A relative file is taken from the job file's folder, not the current one: in jobs/a.toml,
    // file = "x.bin" means jobs/x.bin.
    const fs::path base = file.parent_path();

    static const std::set<std::string> topKeys = {"model", "ex-type", "clock",  "verify",
                                                  "write", "read",    "delete", "allow-program"};
    for (auto&& [key, node] : top)
        if (!topKeys.contains(std::string(key.str())))
            problems.push_back("unknown key '" + std::string(key.str()) + "'" + where(node) +
                               " (model, ex-type, clock, verify, allow-program, write, read, delete)");

    if (const toml::node* n = top.get("model")) {
        // A name that findModel does not know is not stored, so the checks at the end then treat
        // the job as one without a model.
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
        // Text and whole number are both brought to text, so parseClock alone decides what is
        // valid. A number must fit 32 unsigned bits; -1, for instance, leaves `text` unset and
        // ends in the problem below.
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
        // A single [write] in place of [[write]] parses as a table, not an array, and is caught
        // here.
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
                // Turns false when a field is missing or malformed. Such a write is not stored, so
                // the later checks do not complain about its default values, but its other fields
                // are still examined here.
                bool complete = true;
                if (const toml::node* pin = t.get("sha256")) {
                    // A pin that is not a text becomes empty, which fails the test for 64 digits
                    // and so gets the same message.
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
                    // Must follow the reading of the pin, which it compares. A problem found here
                    // leaves `complete` alone: the write is still stored, and its index still
                    // takes part in the table and duplicate checks.
                    checkFile(w, label, problems);
                } else {
                    problems.push_back(label + ": file missing or not a text");
                    complete = false;
                }
                if (complete) job.writes.push_back(std::move(w));
            }
        }
    }
    // Has to be read before the [[read]] and [[delete]] tables, which consult it when they would
    // delete index 0.
    readBool(top, "allow-program", "job", job.allowProgram, problems);

    if (const toml::array* reads = tablesOf(top, "read", problems)) {
        for (size_t i = 0; i < reads->size(); ++i) {
            const toml::table& t = *reads->get(i)->as_table();
            const std::string label = "read #" + std::to_string(i + 1) + where(t);
            unknownKeys(t, label, {"index", "into", "new-only", "delete-after", "required"},
                        "index, into, new-only, delete-after, required", problems);
            JobRead r;
            bool complete = true;
            if (const auto idx = indexOf(t)) {
                r.index = *idx;
            } else {
                problems.push_back(label + ": index missing or not a whole number");
                complete = false;
            }
            if (const auto into = t["into"].value_exact<std::string>()) {
                r.into = *into;
                if (const std::string why = intoTemplateProblem(r.into); !why.empty()) {
                    problems.push_back(label + ": " + why);
                    complete = false;
                }
            } else {
                problems.push_back(label + ": into missing or not a text (the PC file's name, such as "
                                           "\"collected/{date}/{label}/{file}\")");
                complete = false;
            }
            readBool(t, "new-only", label, r.newOnly, problems);
            readBool(t, "delete-after", label, r.deleteAfter, problems);
            readBool(t, "required", label, r.required, problems);
            // The read is stored even when this is refused, so a [[delete]] of the same index is
            // not also told that no read collects it.
            if (complete && r.deleteAfter && r.index == 0 && !job.allowProgram)
                problems.push_back(label + ": delete-after: " + std::string(kProgramDelete));
            if (complete) job.reads.push_back(std::move(r));
        }
    }
    if (const toml::array* deletes = tablesOf(top, "delete", problems)) {
        for (size_t i = 0; i < deletes->size(); ++i) {
            const toml::table& t = *deletes->get(i)->as_table();
            const std::string label = "delete #" + std::to_string(i + 1) + where(t);
            unknownKeys(t, label, {"index"}, "index", problems);
            const auto idx = indexOf(t);
            if (!idx) {
                problems.push_back(label + ": index missing or not a whole number");
                continue;
            }
            const std::string which = label + " (index " + std::to_string(*idx) + ")";
            if (*idx == 0 && !job.allowProgram) problems.push_back(which + ": " + std::string(kProgramDelete));
            // Looks only at reads already stored, which is why the [[read]] tables are handled
            // first. A read left out as incomplete does not count.
            const bool collected = std::any_of(job.reads.begin(), job.reads.end(),
                                               [&](const JobRead& r) { return r.index == *idx; });
            if (!collected)
                problems.push_back(which + ": no [[read]] of index " + std::to_string(*idx) +
                                   " in the job: a device file is deleted only once its copy is collected");
            // Keeps job.deletes free of duplicates: a repeated index adds a problem and is not
            // stored again.
            if (std::find(job.deletes.begin(), job.deletes.end(), *idx) != job.deletes.end())
                problems.push_back(which + ": index " + std::to_string(*idx) + " is deleted twice");
            else
                job.deletes.push_back(*idx);
        }
    }
    for (size_t i = 0; i < job.reads.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (job.reads[j].index == job.reads[i].index) {
                problems.push_back("index " + std::to_string(job.reads[i].index) +
                                   " is read twice: one [[read]] per device file");
                // One problem per repeated read is enough: three reads of index 3 give two
                // problems, where without the break the third would be reported against both
                // earlier ones.
                break;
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
    // Said only when nothing else is wrong, so a job whose sole write was dropped as incomplete is
    // not also told that it has nothing to do.
    if (job.writes.empty() && !job.clock && job.reads.empty() && job.deletes.empty() && problems.empty())
        problems.push_back("nothing to do: no [[write]], no [[read]] and no clock");

    if (!job.model.empty()) {
        // The pointer cannot be null here, as job.model is set only to a name that findModel
        // found.
        const auto more = jobProblemsFor(job, *m::findModel(job.model));
        problems.insert(problems.end(), more.begin(), more.end());
    } else {
        // An index that no model's table has is wrong whatever answers.
        size_t largest = 0;
        // Without a model, only the largest table sets a limit. With tables of 5 and 8 files,
        // index 6 passes and 8 is refused; whether 6 suits a particular model, and whether a file
        // fits its region, is left to jobProblemsFor.
        for (const auto& model : m::kModels) largest = std::max(largest, model.files.size());
        for (const auto& w : job.writes)
            if (w.index < 0 || static_cast<size_t>(w.index) >= largest)
                problems.push_back("index " + std::to_string(w.index) + " (" + w.file +
                                   ") is outside every model's table (0 to " + std::to_string(largest - 1) + ")");
        const auto beyond = [&](int index) { return index < 0 || static_cast<size_t>(index) >= largest; };
        for (const JobRead& r : job.reads)
            if (beyond(r.index))
                problems.push_back("read of index " + std::to_string(r.index) +
                                   " is outside every model's table (0 to " + std::to_string(largest - 1) + ")");
        for (int d : job.deletes)
            if (beyond(d))
                problems.push_back("delete of index " + std::to_string(d) +
                                   " is outside every model's table (0 to " + std::to_string(largest - 1) + ")");
    }
    // A Job is returned only when the list is empty, so callers can rely on what was checked: no
    // index written, read or deleted twice, and a read for every delete.
    if (!problems.empty()) throw JobError(file, std::move(problems));
    return job;
}

}  // namespace scanlink
