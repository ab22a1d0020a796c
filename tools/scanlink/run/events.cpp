/*
 * Translates between the program's structs and the JSON lines that a worker sends to the run and
 * the run to its driver. The JSON library finds each to_json and from_json pair by its argument
 * type, so nested values such as the steps of a result convert by themselves. eventJson and
 * parseEvent handle worker events, told apart by their "e" key, while runLineKind sorts the
 * driver's lines by which key they hold. Empty optionals are left out when writing, and most
 * missing keys get a default when reading. A value of the wrong type throws, and only parseEvent
 * catches that.
 */
#include "run/events.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace scanlink {

using nlohmann::json;

namespace {

// A missing key leaves `out` as it was, so a caller filling a used object must reset it first, as
// the readers below do with `= {}`. A key that is there with null counts as present and is
// converted.
template <class T>
void readOptional(const json& j, const char* key, std::optional<T>& out) {
    if (const auto it = j.find(key); it != j.end()) out = it->get<T>();
}

// Leaving the key out keeps "not known" apart from 0 or an empty text when the line is read back.
template <class T>
void writeOptional(json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

}  // namespace

// ---- A port's result -----------------------------------------------------------

void to_json(json& j, const PortGoneNote& g) { j = {{"system_error", g.systemError}, {"reason", g.reason}}; }

// Both fields have defaults, so an empty object is still a valid note.
void from_json(const json& j, PortGoneNote& g) {
    g.systemError = j.value("system_error", 0);
    g.reason = j.value("reason", "");
}

// Step and result are written even when empty, the rest only when it says something, which keeps
// the line of an ordinary step short.
void to_json(json& j, const StepResult& s) {
    j = {{"step", s.step}, {"result", s.result}};
    writeOptional(j, "tries", s.tries);
    writeOptional(j, "seconds", s.seconds);
    if (!s.error.empty()) j["error"] = s.error;
    if (!s.failedTries.empty()) j["failed_tries"] = s.failedTries;
    if (s.deviceFileLost) j["device_file_lost"] = true;
    // The fields of `collected` go straight into the step's object, not into one of their own, so
    // from_json has to work out from the keys whether there was one.
    if (const auto& c = s.collected) {
        if (!c->note.empty()) j["note"] = c->note;
        if (!c->deviceFile.empty()) j["device_file"] = c->deviceFile;
        if (!c->pcFile.empty()) j["pc_file"] = c->pcFile;
        writeOptional(j, "size", c->size);
        if (!c->sha256.empty()) j["sha256"] = c->sha256;
    }
}

void from_json(const json& j, StepResult& s) {
    s = {};
    s.step = j.value("step", "");
    s.result = j.value("result", "");
    readOptional(j, "tries", s.tries);
    readOptional(j, "seconds", s.seconds);
    s.error = j.value("error", "");
    s.failedTries = j.value("failed_tries", std::vector<std::string>{});
    s.deviceFileLost = j.value("device_file_lost", false);
    // Any one of these three keys marks a step that collected; a size or hash without them does
    // not.
    if (j.contains("note") || j.contains("device_file") || j.contains("pc_file")) {
        StepResult::Collected c;
        c.note = j.value("note", "");
        c.deviceFile = j.value("device_file", "");
        c.pcFile = j.value("pc_file", "");
        readOptional(j, "size", c.size);
        c.sha256 = j.value("sha256", "");
        s.collected = std::move(c);
    }
}

namespace {

// The fields of a result that Result reads itself.
constexpr std::array<std::string_view, 13> kResultFields = {
    "port", "ok",   "model", "steps", "seconds", "error",        "cut_at",
    "port_gone", "dry_run", "plan", "name", "label", "port_identity"};

}  // namespace

// A result without steps has lost nothing.
bool Result::lost() const {
    return steps && std::any_of(steps->begin(), steps->end(), [](const StepResult& s) { return s.deviceFileLost; });
}

std::vector<std::string> Result::lostSteps() const {
    std::vector<std::string> out;
    if (steps)
        for (const StepResult& s : *steps)
            if (s.deviceFileLost) out.push_back(s.step);
    return out;
}

void to_json(json& j, const Result& r) {
    // The unknown fields go in first so that the result's own fields, written after them, win
    // where names clash.
    j = r.more.is_object() ? r.more : json::object();
    j["port"] = r.port;
    j["ok"] = r.ok;
    writeOptional(j, "model", r.model);
    writeOptional(j, "steps", r.steps);
    writeOptional(j, "seconds", r.seconds);
    writeOptional(j, "error", r.error);
    writeOptional(j, "cut_at", r.cutAt);
    writeOptional(j, "port_gone", r.portGone);
    if (r.dryRun) j["dry_run"] = true;
    writeOptional(j, "plan", r.plan);
    writeOptional(j, "name", r.name);
    writeOptional(j, "label", r.label);
    writeOptional(j, "port_identity", r.portIdentity);
}

// Only the optional fields can tell absent from empty afterwards; a missing "ok" reads as a
// failure.
void from_json(const json& j, Result& r) {
    r = {};
    r.port = j.value("port", "");
    r.ok = j.value("ok", false);
    readOptional(j, "model", r.model);
    readOptional(j, "steps", r.steps);
    readOptional(j, "seconds", r.seconds);
    readOptional(j, "error", r.error);
    readOptional(j, "cut_at", r.cutAt);
    readOptional(j, "port_gone", r.portGone);
    r.dryRun = j.value("dry_run", false);
    readOptional(j, "plan", r.plan);
    readOptional(j, "name", r.name);
    readOptional(j, "label", r.label);
    readOptional(j, "port_identity", r.portIdentity);
    // Keeps fields this code does not know, so that reading a result and writing it again does not
    // drop them. A field read above must also be in kResultFields: otherwise it would land in
    // `more` as well, and to_json would bring back its old value after the optional was cleared.
    for (const auto& [key, value] : j.items())
        if (std::find(kResultFields.begin(), kResultFields.end(), key) == kResultFields.end()) r.more[key] = value;
}

// ---- A worker's events -----------------------------------------------------------

namespace event {

// The "e" text written by each type here must match the one parseEvent compares with.
void to_json(json& j, const Model& e) { j = {{"e", "model"}, {"model", e.model}}; }
// at() throws when the key is missing, unlike value() with its default: an event without the field
// it exists for is refused by parseEvent.
void from_json(const json& j, Model& e) { e.model = j.at("model").get<std::string>(); }

void to_json(json& j, const Step& e) { j = {{"e", "step"}, {"step", e.step}, {"try", e.tryNumber}}; }
void from_json(const json& j, Step& e) {
    e.step = j.at("step").get<std::string>();
    e.tryNumber = j.value("try", 1);
}

void to_json(json& j, const Progress& e) { j = {{"e", "progress"}, {"pct", e.pct}, {"bytes", e.bytes}}; }
void from_json(const json& j, Progress& e) {
    e.pct = j.value("pct", 0);
    e.bytes = j.value("bytes", uint64_t{0});
}

// The first eight keys are written even when empty, zero or false, unlike those of a StepResult;
// the optional ones follow only when set.
void to_json(json& j, const StepEnd& e) {
    j = {{"e", "step_end"},   {"step", e.step},     {"result", e.result}, {"tries", e.tries},
         {"seconds", e.seconds}, {"time", e.time}, {"error", e.error},   {"device_file_lost", e.deviceFileLost}};
    writeOptional(j, "error_code", e.errorCode);
    writeOptional(j, "index", e.index);
    writeOptional(j, "device_file", e.deviceFile);
    writeOptional(j, "file", e.file);
    writeOptional(j, "size", e.size);
    writeOptional(j, "sha256", e.sha256);
    writeOptional(j, "note", e.note);
}

// A missing "tries" counts as one, since a step that ended was tried at least once.
void from_json(const json& j, StepEnd& e) {
    e = {};
    e.step = j.value("step", "");
    e.result = j.value("result", "");
    e.tries = j.value("tries", 1);
    e.seconds = j.value("seconds", 0.0);
    e.time = j.value("time", "");
    e.error = j.value("error", "");
    e.deviceFileLost = j.value("device_file_lost", false);
    readOptional(j, "error_code", e.errorCode);
    readOptional(j, "index", e.index);
    readOptional(j, "device_file", e.deviceFile);
    readOptional(j, "file", e.file);
    readOptional(j, "size", e.size);
    readOptional(j, "sha256", e.sha256);
    readOptional(j, "note", e.note);
}

void to_json(json& j, const Scratch& e) {
    j = {{"e", "scratch"}, {"path", e.path}};
    writeOptional(j, "partial", e.partial);
}
void from_json(const json& j, Scratch& e) {
    e.path = j.at("path").get<std::string>();
    // readOptional would leave an older value standing when the key is missing.
    e.partial = std::nullopt;
    readOptional(j, "partial", e.partial);
}

void to_json(json& j, const Waiting&) { j = {{"e", "waiting"}}; }
// There is nothing to read, but parseEvent's conversion needs the function to exist.
void from_json(const json&, Waiting&) {}

void to_json(json& j, const Done& e) { j = {{"e", "done"}, {"result", e.result}}; }
// The whole result travels inside the event, so one that cannot be read makes the event unreadable
// too.
void from_json(const json& j, Done& e) { e.result = j.at("result").get<Result>(); }

}  // namespace event

json eventJson(const Event& e) {
    // The type held by the variant chooses the to_json, so an event type without one does not
    // compile.
    return std::visit([](const auto& v) { return json(v); }, e);
}

namespace {

template <class T>
std::optional<Event> as(const json& j) {
    return Event(j.get<T>());
}

}  // namespace

// {"e":"step","step":"write A"} gives a Step with try 1, while {"e":"model"} gives nullopt because
// its "model" is missing. Unknown kinds, unreadable fields and values that are not objects all end
// in nullopt, so the caller cannot tell them apart.
std::optional<Event> parseEvent(const json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto kind = j.find("e");
    if (kind == j.end() || !kind->is_string()) return std::nullopt;
    const std::string& k = kind->get_ref<const std::string&>();
    try {
        if (k == "model") return as<event::Model>(j);
        if (k == "step") return as<event::Step>(j);
        if (k == "progress") return as<event::Progress>(j);
        if (k == "step_end") return as<event::StepEnd>(j);
        if (k == "scratch") return as<event::Scratch>(j);
        if (k == "waiting") return as<event::Waiting>(j);
        if (k == "done") return as<event::Done>(j);
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

// ---- The run's lines to its driver ---------------------------------------------------

void to_json(json& j, const DriverEvent& d) { j = {{"event", d.event}, {"port", d.port}, {"name", d.name}}; }

void from_json(const json& j, DriverEvent& d) {
    d.event = j.at("event");
    d.port = j.value("port", "");
    // The port stands in for a missing name, so it has to be read before this line.
    d.name = j.value("name", d.port);
}

void to_json(json& j, const PortStep& p) { j = {{"port", p.port}, {"step", p.step}}; }

void from_json(const json& j, PortStep& p) {
    p.port = j.value("port", "");
    p.step = j.value("step", "");
}

void to_json(json& j, const CollectedFile& c) {
    j = {{"port", c.port}, {"device_file", c.deviceFile}, {"pc_file", c.pcFile}, {"size", c.size},
         {"sha256", c.sha256}};
    // The flags are written only when true; from_json takes a missing one as false.
    if (c.skipped) j["skipped"] = true;
    if (c.deleted) j["deleted"] = true;
}

void from_json(const json& j, CollectedFile& c) {
    c = {};
    c.port = j.value("port", "");
    c.deviceFile = j.value("device_file", "");
    c.pcFile = j.value("pc_file", "");
    c.size = j.value("size", uint64_t{0});
    c.sha256 = j.value("sha256", "");
    c.skipped = j.value("skipped", false);
    c.deleted = j.value("deleted", false);
}

void to_json(json& j, const Summary& s) {
    // "summary" is there for runLineKind to find; from_json does not read it back.
    j = {{"summary", true}, {"ok", s.ok}};
    writeOptional(j, "scanners", s.scanners);
    writeOptional(j, "succeeded", s.succeeded);
    writeOptional(j, "failed", s.failed);
    writeOptional(j, "seconds", s.seconds);
    if (!s.deviceFilesLost.empty()) j["device_files_lost"] = s.deviceFilesLost;
    if (!s.cut.empty()) j["cut"] = s.cut;
    if (s.dryRun) j["dry_run"] = true;
    if (!s.collected.empty()) j["collected"] = s.collected;
    writeOptional(j, "error", s.error);
    writeOptional(j, "problems", s.problems);
}

void from_json(const json& j, Summary& s) {
    s = {};
    s.ok = j.value("ok", false);
    readOptional(j, "scanners", s.scanners);
    readOptional(j, "succeeded", s.succeeded);
    readOptional(j, "failed", s.failed);
    readOptional(j, "seconds", s.seconds);
    // An empty list is not written and a missing one reads as empty, so the two mean the same
    // here. For `problems`, an optional, they stay different.
    s.deviceFilesLost = j.value("device_files_lost", std::vector<PortStep>{});
    s.cut = j.value("cut", std::vector<PortStep>{});
    s.dryRun = j.value("dry_run", false);
    s.collected = j.value("collected", std::vector<CollectedFile>{});
    readOptional(j, "error", s.error);
    readOptional(j, "problems", s.problems);
}

// Looks only at which keys are present, not at their values, and tests "event" first. A line with
// neither key counts as a port's result, so a result must not carry an extra field called "event"
// or "summary".
RunLineKind runLineKind(const json& line) {
    if (line.contains("event")) return RunLineKind::PassedEvent;
    if (line.contains("summary")) return RunLineKind::RunSummary;
    return RunLineKind::PortResult;
}

}  // namespace scanlink
