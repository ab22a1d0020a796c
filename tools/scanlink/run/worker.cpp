#include "run/worker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/errors.hpp"
#include "base/read_file.hpp"
#include "base/sha256.hpp"
#include "device/guards.hpp"
#include "device/private_copy.hpp"
#include "device/session.hpp"
#include "history/record.hpp"
#include "history/store.hpp"
#include "history/writer.hpp"
#include "ports/labels.hpp"
#include "run/collect.hpp"
#include "run/plan.hpp"
#include "run/worker_progress.hpp"
#include "stop/stop.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The first pinned write whose file at `paths[k]` (the job's file itself,
// or the worker's copy of it) does not have the SHA-256 the job pins, said
// with both hashes; empty when every pin holds.
std::string pinProblem(const Job& job, const std::vector<fs::path>& paths) {
    for (size_t k = 0; k < job.writes.size() && k < paths.size(); ++k) {
        const JobWrite& w = job.writes[k];
        if (w.sha256.empty()) continue;
        std::string error;
        const std::string actual = sha256File(paths[k], error);
        if (actual.empty()) return "cannot read " + paths[k].string() + " to check its SHA-256: " + error;
        if (std::string mismatch = pinMismatch(w, actual); !mismatch.empty()) return mismatch;
    }
    return {};
}

// One run of the job on one port.
class PortRun {
public:
    PortRun(const RunSettings& s, const std::string& port, const EventSink& emit,
            const std::function<bool()>& interrupted)
        : s_(s),
          port_(port),
          emit_(emit),
          interrupted_(interrupted),
          libs_(programDir()),
          session_(libs_, port, s.baud) {}

    Result run();

private:
    struct Step {
        explicit Step(std::string stepName) : name(std::move(stepName)) {}
        std::string name;
        std::string result = "not run";
        int tries = 0;
        double seconds = 0;
        std::string error;
        bool deviceFileLost = false;
        std::vector<std::string> failedTries;  // the message of each failed try
        // For the history: when the first try began, the link's error
        // number of the last failed try, and the write's file.
        int64_t startedMs = 0;
        std::optional<int64_t> errorCode;
        int write = -1;  // the job's write (index in s_.job.writes), or -1
        int read = -1;   // the job's read (index in s_.job.reads) that a read or delete step is of, or -1
        std::string note;
    };
    // What a read step collected.
    struct Collected {
        bool held = true;
        bool whole = false;     // a copy with the upload's SHA-256 is on disk under its final name
        bool skipped = false;   // unchanged since the last copy, which is `path`
        fs::path path;          // the copy's final name
        std::string shown;      // that name relative to the job file's folder
        uint64_t size = 0;
        std::string sha256;     // of the bytes the upload gave
        bool deleted = false;   // the device file was deleted after collection
    };

    // Runs `once` until it succeeds or the tries are spent; re-links before
    // every try after the first. False when the step failed for good.
    template <class F>
    bool attempt(Step& step, F&& once);
    bool relink();
    bool linkStep(Step& step);
    bool writeStep(Step& step, size_t k);
    bool verifyStep(Step& step, size_t k);
    bool readStep(Step& step, size_t k);
    bool deleteStep(Step& step, size_t k);
    // The names of the job's [[read]] k on this scanner.
    CollectNames collectNames(size_t k) const;
    // Where the copy of read k goes (the template's name, not yet numbered).
    fs::path collectTarget(size_t k) const;
    // The last copy collected of read k's device file from this cradle: its
    // name and SHA-256, from the history (or, without one, the last
    // numbered copy under the template's name); nullopt when none.
    std::optional<std::pair<fs::path, std::string>> lastCopy(size_t k, const fs::path& target);
    // Says to the parent which temporary file is being made (empty: none).
    void partial(const fs::path& file);
    Result finish(bool ok, const std::string& error);
    std::string failure() { return session_.failureText(); }
    // Why the link failed: the port did not open, or the library's message.
    std::string linkFailure() { return session_.linkFailureText(LinkFailureForm::Brief); }
    // The device file that step `st` writes or verifies; empty for the others.
    std::string deviceFileOf(const Step& st) const {
        if (st.write < 0 || model_ == nullptr) return {};
        return model_->files[static_cast<size_t>(s_.job.writes[static_cast<size_t>(st.write)].index)].fileName();
    }
    // A step that ran has ended: its record goes to the parent, which
    // keeps the history (nothing for a dry run, or a step never tried).
    void ended(const Step& step);

    const RunSettings& s_;
    std::string port_;
    const EventSink& emit_;
    const std::function<bool()>& interrupted_;
    Libraries libs_;
    Session session_;
    Clock::time_point start_ = Clock::now();
    const m::Model* model_ = nullptr;
    std::unique_ptr<TransferObject> obj_;
    bool linked_ = false;
    std::vector<Step> steps_;
    // Per write: the device program's head just before it was written, from
    // which a data file's head is built.
    std::vector<std::optional<Head>> programHeads_;
    std::string cutAt_;
    std::optional<json> plan_;
    // The workers of a job each send a private copy of every file
    // (device/private_copy.hpp).
    std::optional<PrivateCopies> copies_;
    std::vector<fs::path> local_;
    std::vector<std::string> localSha256_;  // of each copy, as sent
    std::vector<Collected> collected_;      // per read
    int partialSlot_ = -1;                   // the temporary's slot in the stop's list
    void makeCopies();
};

CollectNames PortRun::collectNames(size_t k) const {
    CollectNames n;
    const CradleName c = cradleName(s_.labels, port_);
    n.label = !c.label.empty() ? c.label : c.identity.value("stable_name", port_);
    if (n.label.empty()) n.label = port_;
    // "/dev/ttyUSB0" as "ttyUSB0": the folder part says nothing.
    n.port = fs::path(port_).filename().string();
    if (n.port.empty()) n.port = port_;
    n.model = model_ != nullptr ? std::string(model_->name) : std::string();
    if (model_ != nullptr) n.file = model_->files[static_cast<size_t>(s_.job.reads[k].index)].fileName();
    setRunTime(n, s_.runTime);
    n.run = s_.runId;
    return n;
}

fs::path PortRun::collectTarget(size_t k) const {
    const auto rel = expandInto(s_.job.reads[k].into, collectNames(k));
    if (!rel) throw std::runtime_error(intoTemplateProblem(s_.job.reads[k].into));
    return s_.job.source.parent_path() / *rel;
}

std::optional<std::pair<fs::path, std::string>> PortRun::lastCopy(size_t k, const fs::path& target) {
    const fs::path base = s_.job.source.parent_path();
    const std::string deviceFile = model_->files[static_cast<size_t>(s_.job.reads[k].index)].fileName();
    if (!s_.history.off) {
        try {
            HistoryRecord self;
            fillPortIdentity(self, port_);
            HistoryFilter filter;
            filter.port = !self.portByPath.empty() ? self.portByPath : !self.portById.empty() ? self.portById : port_;
            filter.file = deviceFile;
            const auto store = openHistoryForReading(s_.history.location);
            if (store == nullptr) return std::nullopt;  // nothing recorded yet
            for (const HistoryRecord& r : store->query(filter)) {
                if (r.command != "run" || !r.ok || r.deviceFile != deviceFile || r.pcFile.empty() ||
                    r.pcSha256.empty() || r.step.rfind("read " + deviceFile, 0) != 0)
                    continue;
                // The same cradle: by its most stable name the system gives.
                if (!self.portByPath.empty() ? r.portByPath != self.portByPath
                    : !self.portById.empty() ? r.portById != self.portById
                                             : r.port != port_)
                    continue;
                const fs::path named(std::u8string(reinterpret_cast<const char8_t*>(r.pcFile.data()), r.pcFile.size()));
                return std::pair(named.is_absolute() ? named : base / named, r.pcSha256);
            }
            return std::nullopt;
        } catch (const std::exception&) {
            // A history that cannot be read: the files on disk say it.
        }
    }
    const fs::path last = lastNumberedCopy(target);
    if (last.empty()) return std::nullopt;
    std::string error;
    const std::string sha = sha256File(last, error);
    if (sha.empty()) return std::nullopt;
    return std::pair(last, sha);
}

void PortRun::partial(const fs::path& file) {
    if (partialSlot_ >= 0) stop::forgetTemporary(partialSlot_);
    partialSlot_ = file.empty() ? -1 : stop::keepTemporary(file, false);
    event::Scratch e{copies_->folder().string(), std::nullopt};
    if (!file.empty()) e.partial = file.string();
    emit_(e);
}

// The name `path` as the job file's folder sees it ("collected/A1/T.DAT").
std::string shownName(const fs::path& path, const fs::path& base) {
    const fs::path rel = path.lexically_relative(base);
    const std::u8string text = (rel.empty() ? path : rel).generic_u8string();
    return std::string(text.begin(), text.end());
}

bool PortRun::readStep(Step& step, size_t k) {
    const JobRead& r = s_.job.reads[k];
    const m::FileRow& row = model_->files[static_cast<size_t>(r.index)];
    Collected& c = collected_[k];
    std::string fatal;
    const bool ok = attempt(step, [&](std::string& error) {
        c = Collected{};
        Head head{};
        switch (readDeviceFileHead(libs_.link(), row, head)) {
            case m::HeadRead::noFile:
                c.held = false;
                if (r.required) fatal = "not held: nothing to collect (the job requires " + row.fileName() + ")";
                return true;
            case m::HeadRead::failed:
                error = "cannot open " + row.fileName() + " on the scanner: " + failure();
                return false;
            case m::HeadRead::ok:
                break;
        }
        const fs::path scratch = copies_->folder() / ("collect-" + std::to_string(k) + ".bin");
        std::error_code ec;
        fs::remove(scratch, ec);
        const bool read = withProgress(emit_, row.regionSize, [&](int32_t* progress) {
            return libs_.fx().ObRead(obj_->get(), r.index, libs_.text(scratch.string()), progress);
        });
        if (!read) {
            fs::remove(scratch, ec);
            error = "read failed: " + failure();
            return false;
        }
        std::vector<uint8_t> bytes;
        const std::string why = readWholeFile(scratch, bytes);
        fs::remove(scratch, ec);
        if (!why.empty()) {
            error = "cannot read the upload of " + row.fileName() + " from " + scratch.string() + ": " + why;
            return false;
        }
        c.size = bytes.size();
        c.sha256 = sha256Hex(bytes.data(), bytes.size());
        const fs::path base = s_.job.source.parent_path();
        fs::path target;
        try {
            target = collectTarget(k);
        } catch (const std::exception& e) {
            fatal = e.what();
            return true;
        }
        if (r.newOnly) {
            // Not stored again: the same bytes as the last copy, which is
            // still on disk whole (else it is stored anew).
            if (const auto last = lastCopy(k, target); last && last->second == c.sha256) {
                std::string hashError;
                if (sha256File(last->first, hashError) == c.sha256) {
                    c.skipped = true;
                    c.whole = true;
                    c.path = last->first;
                    c.shown = shownName(last->first, base);
                    return true;
                }
            }
        }
        try {
            c.path = storeWithoutReplacing(target, bytes, {[this](const fs::path& p) { partial(p); }});
        } catch (const std::exception& e) {
            error = std::string("cannot store the copy: ") + e.what();
            return false;
        }
        c.shown = shownName(c.path, base);
        // Read back from disk: the copy must have the upload's SHA-256.
        std::string hashError;
        const std::string onDisk = sha256File(c.path, hashError);
        if (onDisk != c.sha256) {
            error = "the copy " + c.shown + " on disk " +
                    (onDisk.empty() ? "cannot be read back: " + hashError
                                    : "has the SHA-256 " + onDisk + ", not the upload's " + c.sha256);
            return false;
        }
        c.whole = true;
        return true;
    });
    if (ok && !fatal.empty()) {
        step.result = "failed";
        step.error = fatal;
        return false;
    }
    if (ok) {
        step.note = !c.held ? "not held: nothing to collect" : c.skipped ? "skipped as unchanged" : "";
    }
    return ok;
}

bool PortRun::deleteStep(Step& step, size_t k) {
    const JobRead& r = s_.job.reads[k];
    const m::FileRow& row = model_->files[static_cast<size_t>(r.index)];
    Collected& c = collected_[k];
    if (!c.held) {
        step.result = "ok";
        step.note = "not held: nothing to delete";
        return true;
    }
    std::string fatal;
    const bool ok = attempt(step, [&](std::string& error) {
        // Never without a whole copy: checked again on disk right before.
        std::string hashError;
        if (!c.whole || sha256File(c.path, hashError) != c.sha256) {
            fatal = "kept on the scanner: its copy " + c.shown + " is not whole on disk";
            return true;
        }
        if (step.tries > 1) {
            // A try that failed may have deleted it all the same.
            Head head{};
            if (readDeviceFileHead(libs_.link(), row, head) == m::HeadRead::noFile) return true;
        }
        if (libs_.fx().ObDelete(obj_->get(), r.index)) return true;
        error = "delete failed: " + failure();
        return false;
    });
    if (ok && !fatal.empty()) {
        step.result = "failed";
        step.error = fatal;
        return false;
    }
    if (ok) {
        c.deleted = true;
        step.note = "deleted after collection";
    }
    return ok;
}

void PortRun::ended(const Step& st) {
    if (s_.dryRun || st.tries == 0) return;
    event::StepEnd e;
    e.step = st.name;
    e.result = st.result;
    e.tries = st.tries;
    e.seconds = st.seconds;
    e.time = utcText(st.startedMs);
    e.error = st.error;
    e.deviceFileLost = st.deviceFileLost && st.result != "ok";
    if (st.errorCode && st.result != "ok") e.errorCode = *st.errorCode;
    if (st.write >= 0) {
        const JobWrite& w = s_.job.writes[static_cast<size_t>(st.write)];
        e.index = w.index;
        if (model_ != nullptr) e.deviceFile = model_->files[static_cast<size_t>(w.index)].fileName();
        e.file = w.file;
        std::error_code ec;
        if (static_cast<size_t>(st.write) < local_.size()) {
            if (const auto size = fs::file_size(local_[static_cast<size_t>(st.write)], ec); !ec) e.size = size;
            e.sha256 = localSha256_[static_cast<size_t>(st.write)];
        }
    }
    if (st.read >= 0 && model_ != nullptr) {
        const JobRead& r = s_.job.reads[static_cast<size_t>(st.read)];
        const Collected& c = collected_[static_cast<size_t>(st.read)];
        e.index = r.index;
        e.deviceFile = model_->files[static_cast<size_t>(r.index)].fileName();
        if (!c.shown.empty()) {
            e.file = c.shown;
            e.size = c.size;
            e.sha256 = c.sha256;
        }
    }
    if (!st.note.empty()) e.note = st.note;
    emit_(e);
}

void PortRun::makeCopies() {
    copies_.emplace("scanlink-run-");
    // The parent removes the folder should this process be stopped at once.
    emit_(event::Scratch{copies_->folder().string(), std::nullopt});
    for (size_t k = 0; k < s_.job.writes.size(); ++k) {
        const fs::path to = copies_->add(s_.job.writes[k].path,
                                         std::to_string(k) + "-" + s_.job.writes[k].path.filename().string());
        local_.push_back(to);
        std::string error;
        localSha256_.push_back(sha256File(to, error));
    }
}

template <class F>
bool PortRun::attempt(Step& step, F&& once) {
    const auto start = Clock::now();
    for (int n = 1;; ++n) {
        // An interruption starts nothing more, except another try of a
        // download whose device file is gone: a scanner left without its
        // file is the worse outcome.
        if (interrupted_() && !step.deviceFileLost) {
            cutAt_ = step.name;
            step.result = "cut";
            step.error = "interrupted";
            break;
        }
        step.tries = n;
        if (n == 1) step.startedMs = nowMilliseconds();
        session_.forgetLastError();
        emit_(event::Step{step.name, n});
        session_.watchDeletes(deviceFileOf(step));
        std::string error;
        bool ok = true;
        if (n > 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s_.backoffMs * (n - 1)));
            if (!relink()) {
                ok = false;
                error = linkFailure();
            }
        }
        if (ok) ok = once(error);
        step.seconds = since(start);
        if (ok) {
            step.result = "ok";
            step.error.clear();
            return true;
        }
        step.error = error;
        step.errorCode = session_.lastErrorCode();
        step.failedTries.push_back(error);
        if (session_.deleted()) step.deviceFileLost = true;
        // A file deleted on the device stays lost until a try succeeds.
        if (n > s_.retries) break;
    }
    step.seconds = since(start);
    if (step.result != "cut") step.result = "failed";
    return false;
}

bool PortRun::relink() {
    if (obj_ == nullptr) return true;
    linked_ = session_.relink(*obj_);
    return linked_;
}

bool PortRun::linkStep(Step& step) {
    std::string fatal;
    const bool ok = attempt(step, [&](std::string& error) {
        if (model_ == nullptr) {
            const std::string found = session_.detect();
            if (found.empty()) {
                error = session_.noAnswerText();
                return false;
            }
            model_ = m::findModel(found);
            emit_(event::Model{found});
        }
        if (!s_.job.model.empty() && s_.job.model != model_->name) {
            fatal = "wrong model: a " + std::string(model_->name) + " answered, the job is for the " + s_.job.model;
            return true;
        }
        if (const auto problems = jobProblemsFor(s_.job, *model_); !problems.empty()) {
            fatal = "the job does not fit the " + std::string(model_->name) + ":";
            for (const auto& p : problems) fatal += " " + p + ";";
            fatal.pop_back();
            return true;
        }
        if (obj_ == nullptr)
            obj_ = std::make_unique<TransferObject>(libs_, std::string(model_->name), port_, s_.baud, s_.job.exType);
        linked_ = session_.link(*obj_);
        if (!linked_) error = linkFailure();
        return linked_;
    });
    if (ok && !fatal.empty()) {
        step.result = "failed";
        step.error = fatal;
        return false;
    }
    return ok;
}

bool PortRun::writeStep(Step& step, size_t k) {
    const JobWrite& w = s_.job.writes[k];
    const m::FileRow& row = model_->files[static_cast<size_t>(w.index)];
    return attempt(step, [&](std::string& error) {
        try {
            programHeads_[k] = checkProgramPresent(libs_.link(), *model_, w.index);
        } catch (const Failure& e) {
            error = e.what();
            return false;
        }
        const bool ok = withProgress(emit_, row.regionSize, [&](int32_t* progress) {
            return libs_.fx().ObWrite(obj_->get(), w.index, 0, libs_.text(local_[k].string()), progress);
        });
        if (!ok) error = failure();
        return ok;
    });
}

bool PortRun::verifyStep(Step& step, size_t k) {
    const JobWrite& w = s_.job.writes[k];
    const m::FileRow& row = model_->files[static_cast<size_t>(w.index)];
    return attempt(step, [&](std::string& error) {
        std::vector<uint8_t> pc;
        if (const std::string why = readWholeFile(local_[k], pc); !why.empty()) {
            error = "cannot read " + local_[k].string() + " (the copy of " + w.file + "): " + why;
            return false;
        }
        const auto prepared = preparedHead(pc, row, w.index, programHeads_[k]);
        if (!prepared) {
            error = "the device held no program head to build the data file's head from";
            return false;
        }
        const std::vector<uint8_t> expected = expectedImage(pc, row, *prepared);
        const fs::path scratch = copies_->folder() / "read-back.bin";
        const bool read = withProgress(emit_, row.regionSize, [&](int32_t* progress) {
            return libs_.fx().ObRead(obj_->get(), w.index, libs_.text(scratch.string()), progress);
        });
        std::vector<uint8_t> got;
        const std::string readError = read ? readWholeFile(scratch, got) : std::string();
        std::error_code ec;
        fs::remove(scratch, ec);
        if (!read) {
            error = "read back failed: " + failure();
            return false;
        }
        // The upload went well but its file cannot be read here: no comparison.
        if (!readError.empty()) {
            error = "cannot read back " + row.fileName() + " from " + scratch.string() + ": " + readError;
            return false;
        }
        const std::optional<size_t> diff = firstDifference(expected, got);
        if (!diff) return true;
        error = row.fileName() + " differs from what was written at offset " + std::to_string(*diff);
        return false;
    });
}

Result PortRun::finish(bool ok, const std::string& error) {
    if (linked_ && obj_) session_.unlink(*obj_);
    linked_ = false;
    Result result;
    result.port = port_;
    result.ok = ok;
    result.steps.emplace();
    for (const Step& st : steps_) {
        StepResult& j = result.steps->emplace_back();
        j.step = st.name;
        j.result = st.result;
        j.tries = st.tries;
        j.seconds = st.seconds;
        j.error = st.error;
        j.failedTries = st.failedTries;
        j.deviceFileLost = st.deviceFileLost && st.result != "ok";
        if (st.read >= 0 && model_ != nullptr) {
            const Collected& c = collected_[static_cast<size_t>(st.read)];
            StepResult::Collected& got = j.collected.emplace();
            got.note = st.note;
            got.deviceFile =
                model_->files[static_cast<size_t>(s_.job.reads[static_cast<size_t>(st.read)].index)].fileName();
            if (!c.shown.empty()) {
                got.pcFile = c.shown;
                got.size = c.size;
                got.sha256 = c.sha256;
            }
        }
    }
    result.seconds = since(start_);
    if (model_ != nullptr) result.model = std::string(model_->name);
    if (!error.empty()) result.error = error;
    if (!cutAt_.empty()) result.cutAt = cutAt_;
    if (json gone = session_.portGoneReport(); !ok && !gone.is_null()) result.portGone = gone.get<PortGoneNote>();
    result.dryRun = s_.dryRun;
    result.plan = plan_;
    return result;
}

Result PortRun::run() {
    steps_.emplace_back("link");
    // Pinned files are checked again before the first byte goes out: a
    // watch links scanners for hours after the job was loaded.
    {
        std::vector<fs::path> files;
        for (const JobWrite& w : s_.job.writes) files.push_back(w.path);
        if (const std::string why = pinProblem(s_.job, files); !why.empty()) {
            steps_[0].result = "failed";
            steps_[0].error = why;
            return finish(false, why);
        }
    }
    if (!linkStep(steps_[0])) {
        ended(steps_[0]);
        return finish(false, steps_[0].error);
    }

    // Once linked and before anything changes: a data file needs a program
    // on the device, or one written earlier in the job.
    for (const JobWrite& w : s_.job.writes) {
        if (w.index == 0) break;
        try {
            checkProgramPresent(libs_.link(), *model_, w.index);
        } catch (const Failure& e) {
            steps_[0].result = "failed";
            steps_[0].error = std::string(e.what()) + " (" + w.file + " is a data file)";
            ended(steps_[0]);
            return finish(false, steps_[0].error);
        }
        break;
    }

    if (s_.dryRun) {
        const ProgramHead program = readProgramHead(libs_.link(), *model_);
        std::vector<PlannedRead> reads;
        for (size_t k = 0; k < s_.job.reads.size(); ++k) {
            const JobRead& r = s_.job.reads[k];
            PlannedRead& p = reads.emplace_back();
            p.index = r.index;
            p.deviceFile = model_->files[static_cast<size_t>(r.index)].fileName();
            Head head{};
            const m::HeadRead held = readDeviceFileHead(libs_.link(), model_->files[static_cast<size_t>(r.index)], head);
            p.held = held == m::HeadRead::ok ? std::optional(true)
                     : held == m::HeadRead::noFile ? std::optional(false)
                                                   : std::nullopt;
            p.pcFile = shownName(nextFreeName(collectTarget(k)), s_.job.source.parent_path());
            p.newOnly = r.newOnly;
            p.deleteAfter = s_.job.deletesAfterRead(r.index);
            p.required = r.required;
        }
        plan_ = dryRunPlan(program.state == ProgramHead::Present ? std::optional(program.head) : std::nullopt, s_.job,
                           *model_, reads);
        return finish(true, "");
    }

    const size_t writeCount = s_.job.writes.size();
    try {
        makeCopies();
    } catch (const std::exception& e) {
        steps_[0].result = "failed";
        steps_[0].error = std::string("cannot copy the job's files: ") + e.what();
        ended(steps_[0]);
        return finish(false, steps_[0].error);
    }
    // What is sent is the copy: it must be the pinned bytes too.
    if (const std::string why = pinProblem(s_.job, local_); !why.empty()) {
        steps_[0].result = "failed";
        steps_[0].error = why;
        ended(steps_[0]);
        return finish(false, why);
    }
    ended(steps_[0]);
    programHeads_.assign(writeCount, std::nullopt);
    // A collect job's steps come first, before anything is written: each
    // read, followed by its delete-after, then the [[delete]] steps.
    collected_.assign(s_.job.reads.size(), Collected{});
    std::vector<bool> deleted(s_.job.reads.size(), false);
    const auto fileOfRead = [&](size_t k) {
        return model_->files[static_cast<size_t>(s_.job.reads[k].index)].fileName();
    };
    for (size_t k = 0; k < s_.job.reads.size(); ++k) {
        steps_.emplace_back("read " + fileOfRead(k));
        steps_.back().read = static_cast<int>(k);
        if (s_.job.reads[k].deleteAfter) {
            steps_.emplace_back("delete " + fileOfRead(k));
            steps_.back().read = static_cast<int>(k);
            deleted[k] = true;
        }
    }
    for (int index : s_.job.deletes)
        for (size_t k = 0; k < s_.job.reads.size(); ++k)
            if (s_.job.reads[k].index == index && !deleted[k]) {
                steps_.emplace_back("delete " + fileOfRead(k));
                steps_.back().read = static_cast<int>(k);
                deleted[k] = true;
            }
    for (size_t k = 0; k < writeCount; ++k) {
        steps_.emplace_back("write " + model_->files[static_cast<size_t>(s_.job.writes[k].index)].fileName());
        steps_.back().write = static_cast<int>(k);
    }
    if (s_.job.verify)
        for (size_t k = 0; k < writeCount; ++k) {
            steps_.emplace_back("verify " + model_->files[static_cast<size_t>(s_.job.writes[k].index)].fileName());
            steps_.back().write = static_cast<int>(k);
        }
    if (s_.job.clock) steps_.emplace_back("clock");

    size_t at = 1;
    auto failed = [&](Step& st) {
        ended(st);
        std::string text = st.name + ": " + st.error;
        if (st.deviceFileLost)
            text = "DEVICE FILE LOST: " + st.name.substr(6) + " was deleted on the scanner and could not be written "
                   "again after " + std::to_string(st.tries) + " tries; " + st.error;
        return finish(false, st.result == "cut" && !st.deviceFileLost ? "interrupted before " + st.name : text);
    };
    for (; at < steps_.size() && steps_[at].read >= 0; ++at) {
        Step& st = steps_[at];
        const size_t k = static_cast<size_t>(st.read);
        if (!(st.name.rfind("read ", 0) == 0 ? readStep(st, k) : deleteStep(st, k))) return failed(st);
        ended(st);
    }
    for (size_t k = 0; k < writeCount; ++k, ++at) {
        if (!writeStep(steps_[at], k)) return failed(steps_[at]);
        ended(steps_[at]);
    }
    if (s_.job.verify)
        for (size_t k = 0; k < writeCount; ++k, ++at) {
            if (!verifyStep(steps_[at], k)) return failed(steps_[at]);
            ended(steps_[at]);
        }
    if (s_.job.clock) {
        Step& st = steps_[at];
        const bool ok = attempt(st, [&](std::string& error) {
            // "now" is taken at each try.
            const uint32_t value = *jobClockValue(s_.job);
            if (libs_.fx().ObSetRTC(obj_->get(), value)) return true;
            error = "clock set failed: " + failure();
            return false;
        });
        if (!ok) return failed(st);
        ended(st);
    }
    return finish(true, "");
}

}  // namespace

Result runJobOnPort(const RunSettings& settings, const std::string& port, const EventSink& emit,
                    const std::function<bool()>& interrupted) {
    try {
        PortRun run(settings, port, emit, interrupted);
        return run.run();
    } catch (const std::exception& e) {
        Result r;
        r.port = port;
        r.steps.emplace();
        r.error = e.what();
        return r;
    }
}

}  // namespace scanlink
