// Collecting device files into the PC: the name a collected file gets (the
// `into` template of a job's [[read]]), and storing it so that a file under
// its final name is always whole and never written over.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scanlink {

// The values of an `into` template's fields for one file of one scanner.
struct CollectNames {
    std::string label;  // the cradle's label, else its stable identity (or the port)
    std::string port;
    std::string model;
    std::string file;   // the device file's name: "Q580T.DAT"
    std::string date;   // the run's local date: "2027-01-03"
    std::string time;   // the run's local time: "14-30-05" (no colons: Windows names have none)
    std::string run;    // the run's id
};

// The run's {date} and {time} at `when`, the station's local time.
void setRunTime(CollectNames& names, std::time_t when);

// Why `into` cannot name a file inside the job's folder, as a sentence;
// empty when it can. Refused: an empty template, an absolute path (or one
// with a drive or root), a ".." or "." part, an empty part ("a//b", a
// trailing separator), an unknown {field}, a brace without its pair.
std::string intoTemplateProblem(const std::string& into);

// `text` as one part of a file name: separators, colons, wildcards, quotes,
// control characters become '_'; an empty text, "." and ".." become "_";
// a trailing dot or blank becomes '_'; a name Windows keeps for devices
// (CON, NUL, COM1, ...) gets a '_' in front.
std::string safeNamePart(const std::string& text);

// The template with every field replaced by its value made safe
// (safeNamePart): a relative path whose every part stays inside the job's
// folder. nullopt for a template that intoTemplateProblem refuses.
std::optional<std::filesystem::path> expandInto(const std::string& into, const CollectNames& names);

// The n-th name of a file whose name is taken: "Q580T.DAT" gives
// "Q580T-2.DAT" for n = 2; a name without an extension "LOG-2". n = 1 is
// the name itself.
std::filesystem::path numberedName(const std::filesystem::path& name, int n);

// The copy of `name` stored last by numbering: the existing file of the
// highest n among name, name-2, name-3, ... (stopping at the first gap);
// empty when `name` does not exist.
std::filesystem::path lastNumberedCopy(const std::filesystem::path& name);

// The name the next copy would get: the first free one of name, name-2, ...
std::filesystem::path nextFreeName(const std::filesystem::path& name);

// Stores `bytes` at `wanted` (or, when taken, the first free numbered name),
// making the folders needed: written under a temporary name in the same
// folder, flushed to disk with its folder, then named without replacing.
// `temporary` is told the temporary's name before it is made and an empty
// path once it is gone (so that a stop at once can remove it). Returns the
// final name; throws std::runtime_error with the reason.
struct StoreHooks {
    std::function<void(const std::filesystem::path&)> temporary;
};
std::filesystem::path storeWithoutReplacing(const std::filesystem::path& wanted, const std::vector<uint8_t>& bytes,
                                            const StoreHooks& hooks);

}  // namespace scanlink
