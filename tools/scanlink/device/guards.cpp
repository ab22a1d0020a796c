#include "device/guards.hpp"

#include <filesystem>
#include <fstream>

#include "scan_protocol.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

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

m::HeadRead readDeviceFileHead(const WirelaneApi& link, const m::FileRow& row, m::Head& head, uint32_t* length) {
    // Wirelane's exports, with ClearRxData after each read as in the table
    // that a transfer object gets (Libraries::table).
    struct Link {
        const WirelaneApi& api;
        uint32_t* reported;
        void SetTimeOut(uint32_t ms) const { api.SetTimeOut(ms); }
        bool Read_File(const char* name, const char* ext, uint32_t* got) const {
            const bool ok = api.Read_File(name, ext, got);
            if (reported != nullptr) *reported = ok ? *got : 0;
            return ok;
        }
        bool ReadData(uint32_t* block, uint8_t* buffer, uint32_t count) const {
            return api.ReadData(block, buffer, count);
        }
        int32_t GetError() const { return api.GetError(); }
        void AfterRead() const { api.ClearRxData(); }
    };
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
            result.linkError = m::kErrFileNotFound;
            break;
        case m::HeadRead::failed:
            result.state = ProgramHead::Unreadable;
            result.linkError = link.GetError();
            break;
    }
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

}  // namespace scanlink
