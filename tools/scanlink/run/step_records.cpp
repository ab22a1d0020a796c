/*
 * Turns worker reports into history records: stepRecord copies what an ended step reported, while
 * cutStepRecord must derive the device file from the step's text.
 */
#include "run/step_records.hpp"

namespace scanlink {

HistoryRecord stepRecord(const event::StepEnd& e) {
    HistoryRecord r;
    r.command = "run";
    // What came of a collect job's read or delete goes with its step:
    // "read Q580T.DAT: skipped as unchanged".
    r.step = e.note && !e.note->empty() ? e.step + ": " + *e.note : e.step;
    r.timeUtc = e.time;
    r.ok = e.result == "ok";
    r.tries = e.tries;
    r.seconds = e.seconds;
    if (!r.ok) {
        // A failed step without error text keeps its result word as the error.
        r.error = e.error.empty() ? e.result : e.error;
        r.errorCode = e.errorCode;
    }
    r.deviceFileLost = e.deviceFileLost;
    r.fileIndex = e.index;
    r.deviceFile = e.deviceFile.value_or("");
    r.pcFile = e.file.value_or("");
    r.pcSize = e.size;
    r.pcSha256 = e.sha256.value_or("");
    return r;
}

HistoryRecord cutStepRecord(const std::string& step, const Result& cut) {
    HistoryRecord r;
    r.command = "run";
    r.step = step;
    r.error = cut.error.value_or("");
    r.deviceFileLost = step.rfind("write ", 0) == 0;
    // Splits at the first space only: "write Q580T.DAT" gives "Q580T.DAT", and a step without a
    // space names no file.
    if (const size_t space = step.find(' '); space != std::string::npos) r.deviceFile = step.substr(space + 1);
    r.seconds = cut.seconds.value_or(0.0);
    return r;
}

}  // namespace scanlink
