/*
 * Builds the JSON plan of a dry run for one scanner out of what the caller already knows: the
 * program head, the checked job, the model's table and the planned reads. It sends nothing to a
 * device; it opens only the job's PC files, to hash them and to take a program file's match code.
 * The job must have been checked against this model first, because its indexes are used directly
 * to look up table rows.
 */
#include "run/plan.hpp"

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace scanlink {

namespace m = scan::models;
using nlohmann::json;

namespace {

// The head's text as shown: what is not printable becomes a blank, and the
// blanks at the end go.
std::string printable(std::span<const uint8_t> bytes) {
    // Keeps 0x20 to 0x7E, so "Q580" followed by two zero bytes comes out as "Q580".
    std::string s;
    for (uint8_t b : bytes) s += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : ' ';
    const auto end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// The first 16-bit word of the match code at `head`, little-endian, in hex.
std::string matchCode(const uint8_t* head) {
    // Low byte first: the bytes 34 12 give 0x1234.
    return hexNumber(head[m::head::kMatchCode] | (head[m::head::kMatchCode + 1] << 8), 4);
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

json dryRunPlan(const std::optional<m::Head>& programHead, const Job& job, const m::Model& model,
               const std::vector<PlannedRead>& reads) {
    json plan = json::object();
    if (programHead) {
        plan["program"] = printable(std::span(*programHead).subspan(m::head::kText, m::head::kModelEnd - m::head::kText));
        plan["program_match_code"] = matchCode(programHead->data());
    } else {
        plan["program"] = nullptr;
    }
    // A program file long enough to hold its first match word.
    constexpr size_t kMatchWordEnd = m::head::kMatchCode + 2;
    json writes = json::array();
    for (const JobWrite& w : job.writes) {
        const m::FileRow& row = model.files[static_cast<size_t>(w.index)];
        json j = {{"index", w.index},  {"file", w.path.string()}, {"bytes", w.size},
                  {"device_file", row.fileName()}, {"address", row.address}, {"region", row.regionSize}};
        std::string error;
        j["sha256"] = sha256File(w.path, error);
        j["pinned"] = !w.sha256.empty();
        if (w.index == 0 && w.size >= kMatchWordEnd) {
            const std::vector<uint8_t> pc = readAll(w.path);
            // Checked again on the bytes just read, since w.size dates from when the job was
            // checked and the file may have shrunk or gone.
            if (pc.size() >= kMatchWordEnd) j["match_code"] = matchCode(pc.data());
        }
        writes.push_back(std::move(j));
    }
    plan["writes"] = writes;
    if (const auto clock = jobClockValue(job)) plan["clock"] = *clock;
    plan["verify"] = job.verify;
    // Without reads the key is left out, not set to an empty list.
    if (!reads.empty()) {
        json list = json::array();
        for (const PlannedRead& r : reads)
            list.push_back({{"index", r.index},
                            {"device_file", r.deviceFile},
                            {"held", r.held ? json(*r.held) : json(nullptr)},
                            {"pc_file", r.pcFile},
                            {"new_only", r.newOnly},
                            {"delete_after", r.deleteAfter},
                            {"required", r.required}});
        plan["reads"] = list;
    }
    return plan;
}

}  // namespace scanlink
