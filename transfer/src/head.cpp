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
    const auto& rows = kK410Profile.files;
    const size_t row = index >= 0 && static_cast<size_t>(index) < rows.size() ? static_cast<size_t>(index) : 0;
    const HeadBytes built = buildHead(kK410Head, rows[row].headType);
    std::memcpy(head, built.data(), built.size());
    return true;
}

// The Q580 head is that of its "Q580U" data row, whatever index is asked for.
bool Q580Trans::SetHead(int32_t, uint8_t* head) {
    const HeadBytes built = buildHead(kQ580Head, kQ580Profile.files[kQ580HeadRow].headType);
    std::memcpy(head, built.data(), built.size());
    return true;
}

bool VelmorTrans::UpdateHead(int32_t, int32_t) { return true; }

HeadRead VelmorTrans::ReadDeviceHead(const FileEntry& entry, HeadBytes& head) {
    head.fill(0);
    link<&LinkFunctionTable::SetTimeOut>(100u);
    uint32_t length = 0;  // what the device reports is not used
    if (!link<&LinkFunctionTable::Read_File>(static_cast<const char*>(entry.name),
                                             static_cast<const char*>(entry.ext), &length)) {
        if (link<&LinkFunctionTable::GetError>() == kDeviceFileNotFound) return HeadRead::noFile;
        link<&LinkFunctionTable::AfterRead>();
        return HeadRead::failed;
    }
    link<&LinkFunctionTable::SetTimeOut>(2000u);
    uint32_t block = 0;
    const bool read = link<&LinkFunctionTable::ReadData>(&block, head.data(), static_cast<uint32_t>(kHeadSize));
    link<&LinkFunctionTable::AfterRead>();
    return read ? HeadRead::ok : HeadRead::failed;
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
    pcHead = deviceHead;
    pcHead[head::kType] = entry.headType;
    return true;
}

}  // namespace ferrix
