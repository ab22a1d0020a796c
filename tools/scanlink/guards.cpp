#include "guards.hpp"

#include <filesystem>
#include <fstream>

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

namespace {

// Wirelane's value for the device's "file not found" reply.
constexpr int32_t kFileNotFound = 0x89;

}  // namespace

void checkFitsRegion(const m::Model& model, int index, const std::string& file) {
    const m::FileRow& row = model.files[static_cast<size_t>(index)];
    std::error_code ec;
    const uintmax_t size = fs::file_size(pcPath(file), ec);
    if (ec) throw UsageError("cannot read " + file + ": " + ec.message());
    if (size > row.regionSize)
        throw UsageError(file + " is " + std::to_string(size) + " bytes, larger than the " +
                         std::to_string(row.regionSize) + "-byte region of " + row.fileName() + " (index " +
                         std::to_string(index) + " of the " + std::string(model.name) +
                         "); the scanner was not changed");
}

ProgramHead readProgramHead(const WirelaneApi& link, const m::Model& model) {
    const m::FileRow& program = model.files[0];
    ProgramHead result;
    link.ClearRxData();
    link.SetTimeOut(100);
    uint32_t size = 0;
    if (!link.Read_File(program.name.data(), program.ext.data(), &size)) {
        result.linkError = link.GetError();
        result.state = result.linkError == kFileNotFound ? ProgramHead::Absent : ProgramHead::Unreadable;
        link.ClearRxData();
        return result;
    }
    uint32_t block = 0;
    link.SetTimeOut(2000);
    if (link.ReadData(&block, result.head.data(), static_cast<uint32_t>(result.head.size()))) {
        result.state = ProgramHead::Present;
    } else {
        result.linkError = link.GetError();
        result.state = ProgramHead::Unreadable;
    }
    link.ClearRxData();
    return result;
}

std::optional<Head> checkProgramPresent(const WirelaneApi& link, const m::Model& model, int index) {
    if (index == 0) return std::nullopt;
    const ProgramHead program = readProgramHead(link, model);
    switch (program.state) {
        case ProgramHead::Present:
            return program.head;
        case ProgramHead::Absent:
            throw Failure(std::string(kNoProgramMessage));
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
    const std::vector<PortHolder> holders = portHolders(port);
    if (holders.empty()) return {};
    return "; " + describeHolders(holders) + (holders.size() == 1 ? " also has" : " also have") +
           " it open and may take the scanner's replies";
}

}  // namespace scanlink
