// A job file: what every scanner on a production line gets. TOML:
//
//   model = "Q580"        # optional: detect when absent
//   ex-type = false       # let a program with another match code replace the device's
//   clock = "now"         # optional: set the clock after the files ("now" or a number)
//   verify = true         # optional: upload every written file back and compare
//   [[write]]
//   index = 0
//   file = "q580-program.bin"   # relative to the job file
//   sha256 = "9f86d0…"          # optional: the file must still have this SHA-256
//   allow-program = false # a delete may remove the program (index 0)
//   [[read]]
//   index = 1
//   into = "collected/{date}/{label}/{file}"  # relative to the job file
//   new-only = true       # store no copy of what the last copy holds already
//   delete-after = false  # delete the device file once its copy is whole on disk
//   required = false      # a device file not held fails the port
//   [[delete]]
//   index = 1             # after the job's [[read]] of that index
//
// Everything that can be checked without a device is checked when the file
// is loaded; what depends on the model is checked again once the model that
// answers is known, before anything on the device changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan_models.hpp"

namespace scanlink {

struct JobWrite {
    int index = 0;
    std::string file;                 // as the job file gives it
    std::filesystem::path path;       // resolved against the job file's folder
    uint64_t size = 0;                // bytes, when the file was checked
    bool readable = false;            // whether it could be opened and sized
    std::string sha256;               // the pin, lowercase hex; empty: not pinned
};

// A device file collected into the PC.
struct JobRead {
    int index = 0;
    std::string into;         // the PC name's template (run/collect.hpp)
    bool newOnly = true;
    bool deleteAfter = false;
    bool required = false;
};

struct Job {
    std::filesystem::path source;
    std::string model;                // empty: detect
    bool exType = false;
    std::optional<std::string> clock; // "now" or a number, as written
    bool verify = false;
    std::vector<JobWrite> writes;     // in file order
    std::vector<JobRead> reads;       // in file order
    std::vector<int> deletes;         // the indexes of the [[delete]] steps, in file order
    bool allowProgram = false;        // a delete may remove index 0
    // Whether the device file of `index` is deleted once collected (by a
    // [[delete]] or the read's delete-after).
    bool deletesAfterRead(int index) const;
};

// A job file that cannot run, with one line per problem found.
struct JobError : std::runtime_error {
    JobError(const std::filesystem::path& file, std::vector<std::string> problems);
    std::vector<std::string> problems;
};

// Reads and checks the job file: its syntax, unknown keys and types, the
// model name, the clock value, that each PC file exists and can be read,
// and that each pinned file still has its SHA-256. With a model named, also each index and file size against its
// table. Throws JobError listing every problem.
Job loadJob(const std::filesystem::path& file);

// The problems of the job's writes on `model`: an index outside its table, a
// file larger than its row's region, a clock on a model without one. Empty
// when the job fits.
std::vector<std::string> jobProblemsFor(const Job& job, const scan::models::Model& model);

// A pinned file whose SHA-256 is not its pin, with both hashes; empty
// when it matches. `actual` is the file's SHA-256 now.
std::string pinMismatch(const JobWrite& write, const std::string& actual);

// The clock value to set, for "now" at the time of the call.
std::optional<uint32_t> jobClockValue(const Job& job);

}  // namespace scanlink
