// The files a Station run collected, as one zip download: the summary
// line's "collected" list, each file that was stored (not skipped) read
// from where the run put it (its name relative to the job's folder, which
// must resolve inside the jobs folder), written into a stored zip
// (base/zip) under that name.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace scanlink::ui {

// The "collected" list of the run's summary line in `summaryLines` (the
// run's output, results and summary); an empty array when there is none.
// Nothing (null) when no summary line is there at all.
nlohmann::json summaryCollected(const std::string& summaryLines);

// Answers the zip of the files `summaryLines` names as collected, read
// from `jobsFolder` (the job file's folder): the archive, or a sentence
// with its status (404 no summary or nothing collected, 403 a name that
// leads outside the folder, 410 a file gone, 409 one that changed since,
// 413 more than one zip holds).
void answerCollectedZip(const std::string& summaryLines, const std::string& jobsFolder, httplib::Response& res);

}  // namespace scanlink::ui
