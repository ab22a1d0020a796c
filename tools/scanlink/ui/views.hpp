// What the pages of scanlink ui are shown and what they may ask for, as
// plain functions of their inputs: the ports and jobs as JSON, the listen
// address, the names a page gives (an upload's, a job's, a download's), and
// which ports this server offers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ports/allowed.hpp"
#include "ports/identity.hpp"
#include "ports/labels.hpp"
#include "run/job.hpp"

namespace scanlink::ui {

// --listen: ADDR:PORT or [ADDR]:PORT; the address alone keeps port 0 (a
// free one). Nothing when it cannot be read.
struct ListenAddress {
    std::string address;
    int port = 0;
};
std::optional<ListenAddress> parseListen(const std::string& text);

bool isLoopback(const std::string& address);

// The name of a file the browser sent, as a plain file name: no folder,
// no control characters, at most 100 bytes; "upload.bin" when nothing is
// left.
std::string uploadName(const std::string& given);

// The name a read file is downloaded under: the device's file name, of
// letters, digits, '.', '_' and '-' only; "scanner-file.bin" when nothing
// is left.
std::string downloadName(const std::string& deviceFile);

// A job's name as the page gives it: a file directly in the jobs folder,
// never a path.
bool plainJobName(const std::string& name);

// The first of `asked` that is not among `offered` (the server's ports,
// expanded); nothing when all are.
std::optional<std::string> firstNotOffered(const std::vector<std::string>& offered,
                                           const std::vector<std::string>& asked);

// The ports a server offers: its --port names and patterns, as they stand
// whenever asked; none given: the USB serial adapters present, never the
// system console nor any other terminal (as a watch with no --port).
struct OfferedPorts {
    std::vector<std::string> given;

    AllowedPorts allowed() const { return {given}; }
    // Why `asked` may not be used ("not a port of this station: P"), or
    // nothing when every one is offered.
    std::optional<std::string> refusal(const std::vector<std::string>& asked) const;
    // The identities of the ports offered that are present.
    std::vector<PortIdentity> present() const;
    // The hidden flags that hold a run to these ports (base/child_flags.hpp).
    std::vector<std::string> runFlags() const;
};

// A request's fields as the pages send them, each of its kind. What a
// field of another kind is told ("port must be a string, not a number"),
// or nothing when each of `fields` that is there has its kind.
enum class FieldKind { String, Integer, Boolean, StringList };
std::optional<std::string> wrongField(const nlohmann::json& body,
                                      const std::vector<std::pair<std::string, FieldKind>>& fields);

// The ports as the pages list them: each port's identity with its names
// on the pages (`labels`), its USB ids and a description.
nlohmann::json portsJson(const std::vector<PortIdentity>& ids, const Labels& labels);

// One job of the jobs folder as the Station page lists it: its name, its
// steps and model, or why it cannot be run.
nlohmann::json jobJson(const std::string& name, const Job& job);
nlohmann::json jobErrorJson(const std::string& name, const JobError& error);

// The jobs folder: the jobs in it and the one a station may be locked to.
struct JobsFolder {
    std::string folder;                 // --jobs; empty: none
    std::optional<std::string> locked;  // the one job of a station locked to it

    // The jobs, sorted by name (the locked one alone when locked).
    nlohmann::json list() const;
    // The path of the job `name`, or nothing with the reason in `why`.
    std::optional<std::filesystem::path> path(const std::string& name, std::string& why) const;
};

// The largest file a page may send: the largest region and a head.
size_t largestUpload();

// The models' names, and those of the models with a clock.
nlohmann::json modelNames();
nlohmann::json modelsWithClock();

}  // namespace scanlink::ui
