// What a worker reports while it runs a job on its port, and what the run
// says to the program that drives it (scanlink ui): the events that go from
// the worker to the run that started it, each port's result, the run's own
// lines and its summary. Each is a type that reads and writes the JSON of
// its line; a field that is absent stays absent, and a result's fields that
// no type here knows are kept and written back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace scanlink {

// ---- A port's result -----------------------------------------------------------

// The port disappeared at the step's last failure: the system's error and
// its text.
struct PortGoneNote {
    int systemError = 0;
    std::string reason;
    bool operator==(const PortGoneNote&) const = default;
};

// One step of a result: {step, result, tries, seconds, error, failed_tries,
// device_file_lost}. A step the run made up for a cut worker has neither
// tries nor seconds; "device_file_lost" is written only when true. A read
// or delete of a collect job adds, where it applies: "note" (what came of
// a step that succeeded: "skipped as unchanged", "not held: nothing to
// collect", "deleted after collection"), "device_file", and the collected
// copy's "pc_file" (its name relative to the job file's folder), "size"
// and "sha256".
struct StepResult {
    std::string step;
    std::string result;  // "ok", "failed", "cut", "not run"
    std::optional<int> tries;
    std::optional<double> seconds;
    std::string error;                     // absent when empty
    std::vector<std::string> failedTries;  // absent when empty
    bool deviceFileLost = false;
    // A read's or delete's (see above); written where not empty.
    struct Collected {
        std::string note;
        std::string deviceFile;
        std::string pcFile;
        std::optional<uint64_t> size;
        std::string sha256;
        bool operator==(const Collected&) const = default;
    };
    std::optional<Collected> collected = {};
    bool operator==(const StepResult&) const = default;
};

// A port's result: the worker's (port, ok, model, steps, seconds, error,
// cut_at, port_gone, dry_run, plan) and what the run adds (name, label,
// port_identity). A result made where nothing ran may have no steps or no
// seconds; the plan is the dry run's (run/plan.hpp), carried as it is.
struct Result {
    std::string port;
    bool ok = false;
    std::optional<std::string> model;
    std::optional<std::vector<StepResult>> steps;
    std::optional<double> seconds;
    std::optional<std::string> error;
    std::optional<std::string> cutAt;  // may be present and empty: cut during the link
    std::optional<PortGoneNote> portGone;
    bool dryRun = false;  // written only when true
    std::optional<nlohmann::json> plan;
    // The run's: the port as shown (label, or stable identity), its label
    // and its stable identity (an object: stable_name, usb_path, by_path,
    // by_id, serial, vendor_product, each where known).
    std::optional<std::string> name;
    std::optional<std::string> label;
    std::optional<nlohmann::json> portIdentity;
    // Fields none of the above knows, passed on as they came.
    nlohmann::json more = nlohmann::json::object();

    // Whether a step left the scanner without a device file (a download
    // that deleted it and did not write it again).
    bool lost() const;
    // The steps that did, in order.
    std::vector<std::string> lostSteps() const;
    bool operator==(const Result&) const = default;
};

void to_json(nlohmann::json& j, const PortGoneNote& g);
void from_json(const nlohmann::json& j, PortGoneNote& g);
void to_json(nlohmann::json& j, const StepResult& s);
void from_json(const nlohmann::json& j, StepResult& s);
void to_json(nlohmann::json& j, const Result& r);
void from_json(const nlohmann::json& j, Result& r);

// ---- A worker's events -----------------------------------------------------------

namespace event {

// The scanner on the port answered as `model`.
struct Model {
    std::string model;
    bool operator==(const Model&) const = default;
};
// Try `tryNumber` of `step` begins.
struct Step {
    std::string step;
    int tryNumber = 1;  // "try"
    bool operator==(const Step&) const = default;
};
// A transfer of `bytes` is at `pct` percent.
struct Progress {
    int pct = 0;
    uint64_t bytes = 0;
    bool operator==(const Progress&) const = default;
};
// A step that was tried has ended: what the history keeps of it. "error"
// and "device_file_lost" are always written; "error_code" only for a step
// that failed with one; a write's or verify's step names its file, and so
// does a read (the collected copy's name, size and SHA-256) and a delete
// (the copy it was collected into); "note" as in StepResult.
struct StepEnd {
    std::string step;
    std::string result;
    int tries = 0;
    double seconds = 0;
    std::string time;  // when its first try began, UTC text
    std::string error;
    bool deviceFileLost = false;
    std::optional<int64_t> errorCode;
    std::optional<int> index;
    std::optional<std::string> deviceFile;
    std::optional<std::string> file;
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::string> note = {};
    bool operator==(const StepEnd&) const = default;
};

// The folder of the worker's own files, for the run to remove after a hard
// stop; with "partial", also a file of its own outside that folder (a
// collected file under its temporary name), being made now, which the run
// removes too should the worker end before a Scratch without it.
struct Scratch {
    std::string path;
    std::optional<std::string> partial = {};
    bool operator==(const Scratch&) const = default;
};
// A watch's worker waits for a scanner to answer.
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
// The port's job ended with `result`.
struct Done {
    Result result;
    bool operator==(const Done&) const = default;
};

void to_json(nlohmann::json& j, const Model& e);
void from_json(const nlohmann::json& j, Model& e);
void to_json(nlohmann::json& j, const Step& e);
void from_json(const nlohmann::json& j, Step& e);
void to_json(nlohmann::json& j, const Progress& e);
void from_json(const nlohmann::json& j, Progress& e);
void to_json(nlohmann::json& j, const StepEnd& e);
void from_json(const nlohmann::json& j, StepEnd& e);
void to_json(nlohmann::json& j, const Scratch& e);
void from_json(const nlohmann::json& j, Scratch& e);
void to_json(nlohmann::json& j, const Waiting& e);
void from_json(const nlohmann::json& j, Waiting& e);
void to_json(nlohmann::json& j, const Done& e);
void from_json(const nlohmann::json& j, Done& e);

}  // namespace event

// One event, as a JSON object whose "e" says which: "model", "step",
// "progress", "step_end", "scratch", "waiting", "done".
using Event = std::variant<event::Model, event::Step, event::Progress, event::StepEnd, event::Scratch,
                           event::Waiting, event::Done>;

// The event's JSON object, "e" and all.
nlohmann::json eventJson(const Event& e);
// The event of a JSON object; nothing for what is no event (not an object,
// an unknown "e", a field of the wrong type).
std::optional<Event> parseEvent(const nlohmann::json& j);

// Where a worker's events go.
using EventSink = std::function<void(const Event&)>;

// ---- The run's lines to its driver ---------------------------------------------------

// With --json --events, each worker event goes on as
// {"event": {...}, "port": PORT, "name": SHOWN}: the event as the worker
// wrote it (fields that no type knows included).
struct DriverEvent {
    nlohmann::json event;
    std::string port;
    std::string name;
    bool operator==(const DriverEvent&) const = default;
};
void to_json(nlohmann::json& j, const DriverEvent& d);
void from_json(const nlohmann::json& j, DriverEvent& d);

// A port and a step of it (a device file left lost, a port cut).
struct PortStep {
    std::string port;
    std::string step;
    bool operator==(const PortStep&) const = default;
};
void to_json(nlohmann::json& j, const PortStep& p);
void from_json(const nlohmann::json& j, PortStep& p);

// A file a run collected from a port's scanner, or found unchanged
// (`skipped`: the copy stored before is `pcFile`).
struct CollectedFile {
    std::string port;
    std::string deviceFile;
    std::string pcFile;
    uint64_t size = 0;
    std::string sha256;
    bool skipped = false;  // written only when true
    bool deleted = false;  // the device file was deleted after collection; written only when true
    bool operator==(const CollectedFile&) const = default;
};
void to_json(nlohmann::json& j, const CollectedFile& c);
void from_json(const nlohmann::json& j, CollectedFile& c);

// The last line of a --json run: {"summary": true, "ok", ...}. A run that
// went ahead says how many scanners, which failed, what was lost or cut
// (those two only when there was some), whether it was a dry run (only
// when it was), its seconds and, for a collect job, the files collected
// ("collected", absent when none); a run refused before it began says its
// error, and for a job file that does not load, its problems.
struct Summary {
    bool ok = false;
    std::optional<size_t> scanners;
    std::optional<size_t> succeeded;
    std::optional<std::vector<std::string>> failed;
    std::optional<double> seconds;
    std::vector<PortStep> deviceFilesLost;  // absent when empty
    std::vector<PortStep> cut;              // absent when empty
    bool dryRun = false;                    // written only when true
    std::vector<CollectedFile> collected;   // absent when empty
    std::optional<std::string> error;
    std::optional<std::vector<std::string>> problems;
    bool operator==(const Summary&) const = default;
};
void to_json(nlohmann::json& j, const Summary& s);
void from_json(const nlohmann::json& j, Summary& s);

// What a line of the run's standard output is: a worker's event passed on,
// the summary, or else a port's result.
enum class RunLineKind { PassedEvent, RunSummary, PortResult };
RunLineKind runLineKind(const nlohmann::json& line);

}  // namespace scanlink
