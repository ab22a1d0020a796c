#include "commands/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "base/clock_value.hpp"
#include "base/errors.hpp"
#include "base/scratch_name.hpp"
#include "base/text.hpp"
#include "commands/transfers.hpp"
#include "device/guards.hpp"
#include "device/image.hpp"
#include "device/private_copy.hpp"
#include "ports/open_reason.hpp"
#include "ports/identity.hpp"
#include "ports/labels.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

namespace {

// A PC file the download can read: checked before anything is sent.
void requireInputFile(const std::string& file) {
    std::error_code ec;
    if (!fs::is_regular_file(pcPath(file), ec)) throw UsageError("no such file: " + file);
    std::ifstream in(pcPath(file), std::ios::binary);
    if (!in) throw UsageError("cannot read " + file + heldFileNote(pcPath(file)));
}

// What a write or verify sends: a private copy of `file` in `copies`
// (device/private_copy.hpp), as a run does, so that another command
// sending the same file at once cannot keep the library from opening it.
// When no copy can be made (a full disk), the file itself, with a warning.
fs::path fileToSend(std::optional<PrivateCopies>& copies, const std::string& prefix, const std::string& file) {
    try {
        copies.emplace(prefix);
        return copies->add(pcPath(file), pcPath(file).filename().string());
    } catch (const Failure& e) {
        copies.reset();
        std::cerr << "scanlink: warning: no private copy of " << file << " (" << e.what()
                  << "); the file itself is sent\n";
        return pcPath(file);
    }
}

}  // namespace

void cmdPorts(Host& host, const std::string& labelsFile) {
    Labels labels;
    if (!labelsFile.empty()) {
        try {
            labels = loadLabels(pcPath(labelsFile));
        } catch (const LabelsError& e) {
            throw UsageError(e.what());
        }
    }
    const std::vector<PortIdentity> ports = presentPorts();
    nlohmann::json list = nlohmann::json::array();
    for (const PortIdentity& id : ports) {
        nlohmann::json j = portIdentityJson(id);
        if (const std::string label = labelFor(labels, id); !label.empty()) j["label"] = label;
        list.push_back(std::move(j));
    }
    host.report()["ports"] = list;
    if (ports.empty()) host.say("no serial ports found");
    // A labelled port is shown by its label first, then what the system
    // knows of it.
    for (const PortIdentity& id : ports) {
        const std::string label = labelFor(labels, id);
        host.say(label.empty() ? portIdentityText(id) : "\"" + label + "\"  " + portIdentityText(id));
    }
}

void cmdDetect(Host& host) {
    host.connect();
    const std::string found = host.detect();
    if (found.empty()) throw Failure(host.noAnswerText());
    host.report()["model"] = found;
    host.say(found);
}

namespace {

// The model text of a head (bytes 8 to 39): up to its first zero byte,
// without trailing blanks.
std::string headModelText(const Head& head) {
    const auto begin = head.begin() + m::head::kModel;
    const auto end = std::find(begin, head.begin() + m::head::kModelEnd, uint8_t{0});
    std::string text(begin, end);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// What the scanner says of one row of its table: whether it holds the
// file, and if so the length it reports and the file's head.
struct HeldFile {
    bool held = false;
    uint32_t size = 0;
    Head head{};
};

HeldFile askHeld(Host& host, const m::FileRow& row) {
    HeldFile file;
    switch (readDeviceFileHead(host.libs().link(), row, file.head, &file.size)) {
        case m::HeadRead::ok:
            file.held = true;
            break;
        case m::HeadRead::noFile:
            file.size = 0;
            break;
        case m::HeadRead::failed:
            throw Failure("cannot find out whether the scanner holds " + row.fileName() + ": " + host.failureText());
    }
    return file;
}

}  // namespace

void cmdFiles(Host& host, bool held) {
    // The table alone comes from the model; what the scanner holds needs
    // the scanner, linked once for all rows.
    if (held || host.options().model.empty()) host.connect();
    const m::Model& model = host.model();
    std::optional<TransferObject> obj;
    std::optional<LinkScope> link;
    if (held) {
        obj.emplace(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
        link.emplace(host, *obj);
    }
    nlohmann::json rows = nlohmann::json::array();
    host.say(held ? "index  file        address     region  head type  held      size  head model        checksum"
                  : "index  file        address     region  head type");
    for (size_t i = 0; i < model.files.size(); ++i) {
        const m::FileRow& r = model.files[i];
        nlohmann::json row = {{"index", i},
                              {"name", std::string(r.trimmedName())},
                              {"ext", std::string(r.ext)},
                              {"address", r.address},
                              {"size", r.regionSize},
                              {"headType", r.headType}};
        char line[160];
        std::snprintf(line, sizeof line, "%5zu  %-10s  %s  %7u  0x%02X", i, r.fileName().c_str(),
                      hexNumber(r.address, 8).c_str(), r.regionSize, r.headType);
        std::string text = line;
        if (held) {
            const HeldFile f = askHeld(host, r);
            row["held"] = f.held;
            row["held_size"] = f.held ? nlohmann::json(f.size) : nlohmann::json(nullptr);
            row["head_model"] = f.held ? nlohmann::json(headModelText(f.head)) : nlohmann::json(nullptr);
            row["head_checksum"] = f.held ? nlohmann::json(m::getLe32(f.head.data() + m::head::kChecksum))
                                          : nlohmann::json(nullptr);
            if (f.held) {
                std::string shown = headModelText(f.head);
                for (char& c : shown)
                    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
                std::snprintf(line, sizeof line, "       yes  %8u  %-16s  %s", f.size, shown.c_str(),
                              hexNumber(m::getLe32(f.head.data() + m::head::kChecksum), 8).c_str());
            } else {
                std::snprintf(line, sizeof line, "       no");
            }
            text += line;
        }
        rows.push_back(std::move(row));
        host.say(text);
    }
    host.report()["files"] = rows;
}

void cmdHead(Host& host, int index) {
    // The head comes from the transfer library alone; a device is asked only
    // to find out the model.
    if (host.options().model.empty())
        host.connect();
    else
        host.loadLibraries();
    const m::Model& model = host.model();
    host.row(model, index);
    TransferObject obj(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
    Head head{};
    if (!host.libs().fx().ObSetHead(obj.get(), index, head.data())) throw Failure("the head could not be built");
    host.report()["model"] = std::string(model.name);
    host.report()["index"] = index;
    host.report()["head"] = hexBytes(head);
    for (size_t line = 0; line < head.size(); line += 16) {
        std::string text;
        char offset[24];
        std::snprintf(offset, sizeof offset, "%02zx: ", line);
        text = offset;
        for (size_t i = line; i < line + 16; ++i) text += hexBytes(std::span(&head[i], 1)) + " ";
        text += " ";
        for (size_t i = line; i < line + 16; ++i) text += head[i] >= 0x20 && head[i] < 0x7F ? char(head[i]) : '.';
        host.say(text);
    }
}

namespace {

// The report's fields of a command on one device file: the index, the PC
// file (if any) and the device file.
void reportRow(Host& host, int index, const std::string* file, const m::FileRow& row) {
    host.report()["index"] = index;
    if (file != nullptr) host.report()["file"] = *file;
    host.report()["device_file"] = row.fileName();
}

// The model on the port, once the row index is known to be valid and the
// PC file to download (if any) fits the row's region: with --model both
// are refused before anything is sent, else right after detection.
const m::Model& connectedModel(Host& host, int index, const std::string* pcFile) {
    if (const m::Model* given = m::findModel(host.options().model); given != nullptr) {
        host.row(*given, index);
        if (pcFile != nullptr) checkFitsRegion(*given, index, *pcFile);
    }
    host.connect();
    const m::Model& model = host.model();
    host.row(model, index);
    if (pcFile != nullptr) checkFitsRegion(model, index, *pcFile);
    return model;
}

// A command on one device file: the model's row, a transfer object for it,
// and the link, which ends (unlink) with the command. `pcFile`: the PC file
// that the command downloads, checked before the link.
struct RowSession {
    RowSession(Host& host, int index, bool exType, const std::string* pcFile = nullptr)
        : model(connectedModel(host, index, pcFile)),
          row(host.row(model, index)),
          obj(host.libs(), std::string(model.name), host.port(), host.options().baud, exType),
          link(host, obj) {}
    const m::Model& model;
    const m::FileRow& row;
    TransferObject obj;
    LinkScope link;
};

}  // namespace

void cmdWrite(Host& host, int index, const std::string& file) {
    requireInputFile(file);
    std::optional<PrivateCopies> copies;
    const fs::path sent = fileToSend(copies, "scanlink-write-", file);
    RowSession session(host, index, host.options().exType, &file);
    const m::FileRow& row = session.row;
    checkProgramPresent(host.libs().link(), session.model, index);
    reportRow(host, index, &file, row);
    host.checkpoint("the write");
    host.notePcFile(file, sent);
    const TransferResult r = download(host, session.obj, row, index, sent.string());
    host.report()["bytes"] = row.regionSize;
    host.report()["seconds"] = r.seconds;
    if (!r.ok) throw Failure(writeFailure(host, row, r) + (copies ? std::string() : heldFileNote(sent)));
    host.say("wrote " + file + " to " + row.fileName() + " (" + std::to_string(row.regionSize) + " bytes)");
}

void cmdRead(Host& host, int index, const std::string& file) {
    RowSession session(host, index, false);
    const m::FileRow& row = session.row;
    reportRow(host, index, &file, row);
    host.checkpoint("the read");
    const TransferResult r = upload(host, session.obj, row, index, file);
    host.report()["seconds"] = r.seconds;
    if (!r.ok) throw Failure("read failed: " + host.failureText() + heldFileNote(pcPath(file)));
    host.notePcFile(file);
    std::error_code ec;
    const auto size = fs::file_size(pcPath(file), ec);
    host.report()["bytes"] = ec ? 0 : size;
    host.say("read " + row.fileName() + " into " + file + " (" + std::to_string(ec ? 0 : size) + " bytes)");
}

void cmdDelete(Host& host, int index) {
    RowSession session(host, index, false);
    const m::FileRow& row = session.row;
    reportRow(host, index, nullptr, row);
    host.checkpoint("the delete");
    if (!host.libs().fx().ObDelete(session.obj.get(), index)) throw Failure("delete failed: " + host.failureText());
    host.say("deleted " + row.fileName());
}

namespace {

const m::Model& clockModel(Host& host) {
    if (const m::Model* given = m::findModel(host.options().model); given != nullptr && !given->hasClock)
        throw UsageError("the " + std::string(given->name) + " has no clock");
    host.connect();
    const m::Model& model = host.model();
    if (!model.hasClock) throw Failure("the " + std::string(model.name) + " on " + host.port() + " has no clock");
    return model;
}

}  // namespace

void cmdClockGet(Host& host) {
    const m::Model& model = clockModel(host);
    TransferObject obj(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
    LinkScope link(host, obj);
    uint32_t value = 0;
    if (!host.libs().fx().ObGetRTC(obj.get(), &value)) throw Failure("clock get failed: " + host.failureText());
    host.report()["clock"] = value;
    host.say("clock: " + std::to_string(value) + " (" + utcText(value) + " as Unix time)");
}

void cmdClockSet(Host& host, uint32_t value) {
    const m::Model& model = clockModel(host);
    TransferObject obj(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
    LinkScope link(host, obj);
    host.checkpoint("the clock was set");
    if (!host.libs().fx().ObSetRTC(obj.get(), value)) throw Failure("clock set failed: " + host.failureText());
    host.report()["clock"] = value;
    host.say("clock set to " + std::to_string(value) + " (" + utcText(value) + " as Unix time)");
}

void cmdVerify(Host& host, int index, const std::string& file) {
    requireInputFile(file);
    std::optional<PrivateCopies> copies;
    const fs::path sent = fileToSend(copies, "scanlink-verify-copy-", file);
    RowSession session(host, index, host.options().exType, &file);
    const m::FileRow& row = session.row;
    reportRow(host, index, &file, row);
    host.notePcFile(file, sent);
    std::optional<size_t> diff;
    try {
        diff = verifyRow(host, session.obj, session.model, index, sent.string(), scratchPath("scanlink-verify-", ".bin"));
    } catch (const Failure& e) {
        if (copies) throw;
        throw Failure(e.what() + heldFileNote(sent));
    }
    host.report()["match"] = !diff.has_value();
    if (diff) {
        host.report()["first_difference"] = *diff;
        throw Failure("verify failed: " + row.fileName() + " differs from what was written at offset " +
                      std::to_string(*diff));
    }
    host.say("verified " + row.fileName() + ": the device holds exactly what " + file + " should give (" +
             std::to_string(row.regionSize) + " bytes)");
}

}  // namespace scanlink
