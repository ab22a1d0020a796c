// Model profiles as the transfer objects hold them: each model's device
// file table in the objects' own row form, and the file heads that the
// objects build. The models themselves (link codes, file tables, the order
// of detection) and the head layout are those of scan_models.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "scan_models.hpp"

namespace ferrix {

// One row of an object's device file table.
struct FileEntry {
    char name[9];           // 8 characters padded with spaces, then 0
    char ext[4];            // 3 characters, then 0
    uint32_t addressHigh;   // upper 16 bits of the start address
    uint32_t addressLow;    // lower 16 bits of the start address
    uint32_t regionSize;    // bytes reserved in device memory, a multiple of 256
    uint32_t headLength;    // bytes of the first download block taken from the head
    uint8_t headType;       // byte 40 of the file's head
    char letter;            // the data file's letter in its head (0: none)

    uint32_t startAddress() const noexcept { return (addressHigh << 16) | addressLow; }
};

// The object's row for a row of a model's table.
FileEntry fileEntry(const scan::models::FileRow& row) noexcept;

using scan::models::kLinkCodeSize;

// ---- File heads ---------------------------------------------------------

using scan::models::kHeadSize;
using HeadBytes = scan::models::Head;
namespace head = scan::models::head;

// What SetHead writes for a model; the rest of the head is common.
struct HeadTemplate {
    const char* model;        // padded with spaces to 31 characters, then 0
    uint16_t infoWord0;
    uint16_t infoWord1;
    std::array<uint16_t, 4> matchCode;
    uint16_t infoWord2;
    uint16_t infoWord3;
    uint32_t bodyChecksum;
};

extern const HeadTemplate kK410Head;
extern const HeadTemplate kQ580Head;
// Q580 heads are built for this row whatever index is asked for.
inline constexpr size_t kQ580HeadRow = 2;

// The 64 bytes of a head built from a template with the given type byte.
HeadBytes buildHead(const HeadTemplate& tpl, uint8_t headType) noexcept;

// Receive time-out in ms for a whole file's transfer:
// ((regionSize + 65535) / 65535) * 2000, in unsigned 32-bit arithmetic.
constexpr uint32_t transferTimeout(const FileEntry& entry) noexcept {
    return ((entry.regionSize + 65535u) / 65535u) * 2000u;
}

}  // namespace ferrix
