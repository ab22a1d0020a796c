// The records of the single commands, from what their Host saw.

#include "commands/command_records.hpp"

#include "history/writer.hpp"

namespace scanlink {

bool recordedCommand(const std::string& command) {
    return command == "write" || command == "read" || command == "delete" || command == "clock set" ||
           command == "verify" || command == "snapshot";
}

HistoryRecord commandRecord(Host& host, int exitCode, int64_t startedMs, double seconds) {
    const nlohmann::json& report = host.report();
    auto text = [&](const char* key) {
        const auto it = report.find(key);
        return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    HistoryRecord r;
    r.timeUtc = utcText(startedMs);
    r.command = text("command");
    r.port = host.port();
    fillPortIdentity(r, r.port);
    r.model = text("model");
    if (const auto it = report.find("index"); it != report.end() && it->is_number_integer()) r.fileIndex = it->get<int>();
    r.deviceFile = text("device_file");
    r.pcFile = text("file");
    const Host::PcFileNote& note = host.pcFileNote();
    if (!note.file.empty() && note.file == r.pcFile) {
        r.pcSize = note.size;
        r.pcSha256 = note.sha256;
    }
    r.ok = exitCode == 0;
    if (!r.ok) {
        r.error = text("error");
        r.errorCode = host.lastErrorCode();
    }
    r.tries = 1;
    r.seconds = seconds;
    r.deviceFileLost = report.value("device_file_lost", false);
    return r;
}

std::vector<HistoryRecord> commandRecords(Host& host, int exitCode, int64_t startedMs, double seconds) {
    const HistoryRecord whole = commandRecord(host, exitCode, startedMs, seconds);
    const nlohmann::json& report = host.report();
    const auto files = report.find("files");
    if (!whole.ok || files == report.end() || !files->is_array() || files->empty()) return {whole};
    // A snapshot: one record for each file it read, the time shared out.
    std::vector<HistoryRecord> records;
    for (const nlohmann::json& f : *files) {
        HistoryRecord r = whole;
        r.fileIndex = f.value("index", 0);
        r.deviceFile = f.value("device_file", "");
        r.pcFile = f.value("file", "");
        r.pcSize = f.value("bytes", uint64_t{0});
        r.pcSha256 = f.value("sha256", "");
        r.seconds = seconds / static_cast<double>(files->size());
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace scanlink
