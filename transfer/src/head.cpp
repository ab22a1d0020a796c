// File heads: building a model's head, reading the device program's head,
// and deciding whether a PC file's head may replace it.
#include <algorithm>
#include <cstring>

#include "trans.hpp"

namespace ferrix {

// The K410 head takes its type byte from row `index` of the K410 table. An
// index that names no row takes the kernel row's type, so the head written
// is always a complete kernel head and the call cannot fail.
bool VelmorTrans::SetHead(int32_t index, uint8_t* head) {
    const auto& rows = scan::models::kK410.files;
    const size_t row = index >= 0 && static_cast<size_t>(index) < rows.size() ? static_cast<size_t>(index) : 0;
    const HeadBytes built = buildHead(kK410Head, rows[row].headType);
    std::memcpy(head, built.data(), built.size());
    return true;
}

// The Q580 head is that of its "Q580U" data row, whatever index is asked for.
bool Q580Trans::SetHead(int32_t, uint8_t* head) {
    const HeadBytes built = buildHead(kQ580Head, scan::models::kQ580.files[kQ580HeadRow].headType);
    std::memcpy(head, built.data(), built.size());
    return true;
}

bool VelmorTrans::UpdateHead(int32_t, int32_t) { return true; }

HeadRead VelmorTrans::ReadDeviceHead(const FileEntry& entry, HeadBytes& head) {
    // The head read through this object's link table.
    struct Link {
        const VelmorTrans& object;
        void SetTimeOut(uint32_t ms) const { object.link<&LinkFunctionTable::SetTimeOut>(ms); }
        bool Read_File(const char* name, const char* ext, uint32_t* length) const {
            return object.link<&LinkFunctionTable::Read_File>(name, ext, length);
        }
        bool ReadData(uint32_t* block, uint8_t* buffer, uint32_t count) const {
            return object.link<&LinkFunctionTable::ReadData>(block, buffer, count);
        }
        int32_t GetError() const { return object.link<&LinkFunctionTable::GetError>(); }
        void AfterRead() const { object.link<&LinkFunctionTable::AfterRead>(); }
    };
    return scan::models::readDeviceHead(Link{*this}, entry.name, entry.ext, head);
}

bool VelmorTrans::AcceptHead(const FileEntry& entry, HeadBytes& pcHead, const HeadBytes& deviceHead) {
    const FileEntry& program = fileTable[0];
    if (std::memcmp(entry.name, program.name, sizeof entry.name) == 0 &&
        std::memcmp(entry.ext, program.ext, sizeof entry.ext) == 0) {
        // The program file: the match codes must agree unless the host allows
        // another program type.
        if (exType) return true;
        return std::equal(pcHead.begin() + head::kMatchCode,
                          pcHead.begin() + head::kMatchCode + head::kMatchCodeSize,
                          deviceHead.begin() + head::kMatchCode);
    }
    // A data file takes the device program's head with its own type byte.
    pcHead = scan::models::dataFileHead(deviceHead, entry.headType);
    return true;
}

}  // namespace ferrix
