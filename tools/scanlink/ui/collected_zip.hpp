// The files a Station run collected, as one zip download: the summary
// line's "collected" list, each file that was stored (not skipped) read
// from where the run put it (its name relative to the job's folder, which
// must resolve inside the jobs folder), written into a stored zip
// (base/zip) under that name.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/zip.hpp"

namespace httplib {
struct Response;
}

namespace scanlink::ui {

// The "collected" list of the run's summary line in `summaryLines` (the
// run's output, results and summary); an empty array when there is none.
// Nothing (null) when no summary line is there at all.
nlohmann::json summaryCollected(const std::string& summaryLines);

// The zip of the collected files: its layout (each entry's CRC from the
// bytes on disk) and each entry's file.
struct CollectedZip {
    zip::Layout layout;
    std::vector<std::filesystem::path> paths;
};
// Why there is none: a sentence and its HTTP status.
struct CollectedRefusal {
    int status = 0;
    std::string why;
};
// The zip of the files `summaryLines` names as collected, read from
// `jobsFolder` (the job file's folder), or why there is none (404 no
// summary or nothing stored, 403 a name that leads outside the folder, 410
// a file gone, 409 one that changed since, 413 more than one zip holds).
std::variant<CollectedZip, CollectedRefusal> collectedZip(const std::string& summaryLines,
                                                          const std::string& jobsFolder);

// Answers collectedZip(): the archive, or the refusal's sentence with its
// status.
void answerCollectedZip(const std::string& summaryLines, const std::string& jobsFolder, httplib::Response& res);

}  // namespace scanlink::ui
