/*
 * Refuses a write that would fail before the device is changed, and puts failures of the port or
 * link into words. The size check needs only the PC file; the program check needs an open link and
 * reads the head of row 0. The failure texts combine the link error and the port's system error,
 * both kept by the link, with the message held in the libraries' alerts. They describe the last
 * failure, so they have to be asked for before another call on the link replaces it.
 */
#include "guards.hpp"

#include <filesystem>
#include <fstream>

#include "scan_protocol.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

void checkFitsRegion(const m::Model& model, int index, const std::string& file) {
    const m::FileRow& row = model.files[static_cast<size_t>(index)];
    // With an error_code, file_size does not throw filesystem_error, so an unreadable file ends in
    // the same UsageError type as one that is too large.
    std::error_code ec;
    const uintmax_t size = fs::file_size(pcPath(file), ec);
    if (ec) throw UsageError("cannot read " + file + ": " + ec.message());
    // A file that fills the region exactly passes: with a region of 65536 bytes, 65536 is accepted
    // and 65537 refused.
    if (size > row.regionSize)
        throw UsageError(file + " is " + std::to_string(size) + " bytes, larger than the " +
                         std::to_string(row.regionSize) + "-byte region of " + row.fileName() + " (index " +
                         std::to_string(index) + " of the " + std::string(model.name) +
                         "); the scanner was not changed");
}

// Wraps the link in a local adapter, so that m::readDeviceHead can run over Wirelane's function
// table while the adapter picks up the length that Read_File reports on the way.
m::HeadRead readDeviceFileHead(const WirelaneApi& link, const m::FileRow& row, m::Head& head, uint32_t* length) {
    // Wirelane's exports, with ClearRxData after each read as in the table
    // that a transfer object gets (Libraries::table).
    struct Link {
        const WirelaneApi& api;
        uint32_t* reported;
        void SetTimeOut(uint32_t ms) const { api.SetTimeOut(ms); }
        bool Read_File(const char* name, const char* ext, uint32_t* got) const {
            const bool ok = api.Read_File(name, ext, got);
            // Only a successful Read_File sets the length; after a failed one the count is not
            // relied on and 0 is reported.
            if (reported != nullptr) *reported = ok ? *got : 0;
            return ok;
        }
        bool ReadData(uint32_t* block, uint8_t* buffer, uint32_t count) const {
            return api.ReadData(block, buffer, count);
        }
        int32_t GetError() const { return api.GetError(); }
        void AfterRead() const { api.ClearRxData(); }
    };
    // Set first, so that the caller's variable is defined even if no Read_File succeeds.
    if (length != nullptr) *length = 0;
    link.ClearRxData();
    return m::readDeviceHead(Link{link, length}, row.name.data(), row.ext.data(), head);
}

ProgramHead readProgramHead(const WirelaneApi& link, const m::Model& model) {
    const m::FileRow& program = model.files[0];
    ProgramHead result;
    switch (readDeviceFileHead(link, program, result.head)) {
        case m::HeadRead::ok:
            result.state = ProgramHead::Present;
            break;
        case m::HeadRead::noFile:
            result.state = ProgramHead::Absent;
            // The outcome already names the cause, so the constant is stored and the link is not
            // asked.
            result.linkError = m::kErrFileNotFound;
            break;
        case m::HeadRead::failed:
            result.state = ProgramHead::Unreadable;
            // Fetched directly after the failed read, while the link still holds that read's
            // error.
            result.linkError = link.GetError();
            break;
    }
    return result;
}

std::optional<Head> checkProgramPresent(const WirelaneApi& link, const m::Model& model, int index) {
    // Row 0 is the program itself, so it returns before anything is sent: a scanner without a
    // program can still be given one.
    if (index == 0) return std::nullopt;
    const ProgramHead program = readProgramHead(link, model);
    switch (program.state) {
        case ProgramHead::Present:
            return program.head;
        case ProgramHead::Absent:
            throw Failure(std::string(kNoProgramMessage));
        // Leaves the switch for the throw below, which carries the link error.
        case ProgramHead::Unreadable:
            break;
    }
    throw Failure("the head of the scanner's program could not be read (link error " +
                  std::to_string(program.linkError) + "), so a data file cannot be written; nothing was changed");
}

std::string describeHolders(const std::vector<PortHolder>& holders) {
    std::string text;
    for (const PortHolder& h : holders) {
        if (!text.empty()) text += ", ";
        text += (h.program.empty() ? std::string("a process") : h.program) + " (pid " + std::to_string(h.pid) + ")";
    }
    return text;
}

std::string otherHoldersNote(const std::string& port) {
    std::vector<PortHolder> readers;
    std::vector<PortHolder> others;
    // Splits the holders by whether they read, keeping their order; only readers can take bytes
    // meant for this process.
    for (const PortHolder& h : portHolders(port)) (h.reads ? readers : others).push_back(h);
    std::string note;
    // Each part starts with "; ", so the note can be appended to a finished sentence, and an empty
    // note leaves that sentence as it was.
    if (!readers.empty())
        note += "; " + describeHolders(readers) + (readers.size() == 1 ? " also has" : " also have") +
                " it open for reading and may take the scanner's replies";
    if (!others.empty())
        note += "; " + describeHolders(others) + (others.size() == 1 ? " also has" : " also have") + " it open";
    return note;
}

std::string portOpenFailure(Libraries& libs, const std::string& port) {
    // The system error may be from a later call on an opened port; the link
    // error says whether the open (or its settings) failed.
    const int32_t error = libs.link().GetPortSystemError();
    // Both conditions are needed: a system error alone may come from a port that did open.
    // portGone tests the link error the other way round, so the two never both explain one
    // failure.
    if (error == 0 || libs.link().GetError() != scan::models::kLinkOpenFailed) return {};
    return "cannot open " + port + ": " + portOpenReason(port, error);
}

std::optional<PortGone> portGone(Libraries& libs) {
    const int32_t error = libs.link().GetPortSystemError();
    if (error == 0 || libs.link().GetError() == scan::models::kLinkOpenFailed || !portWentAway(error))
        return std::nullopt;
    return PortGone{error, systemErrorText(error)};
}

std::string portGoneText(const std::string& port, const PortGone& gone) {
    return "the port " + port + " disappeared (adapter unplugged?): " + gone.reason;
}

std::string transferFailureText(Libraries& libs, const std::string& port) {
    std::string text = libraryFailureText(libs);
    if (const auto gone = portGone(libs)) text += "; " + portGoneText(port, *gone);
    return text;
}

std::string noAnswerText(Libraries& libs, const std::string& port) {
    // The causes are tried from the most definite to the least: the port never opened, it went
    // away, and only then silence, where other holders of the port may be the reason.
    const std::string why = portOpenFailure(libs, port);
    if (!why.empty()) return why;
    if (const auto gone = portGone(libs)) return "no scanner answered: " + portGoneText(port, *gone);
    return "no scanner answered on " + port + otherHoldersNote(port);
}

std::string libraryFailureText(Libraries& libs) {
    std::string text = libs.alerts().take();
    if (text.empty())
        text = "no reply that the device library could explain (link error " + std::to_string(libs.link().GetError()) +
               ")";
    return text;
}

}  // namespace scanlink
