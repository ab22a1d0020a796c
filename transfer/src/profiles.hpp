// Model profiles: each scanner model's link code and device file table, and
// the file heads that the objects build. Pure data; the transfer objects
// read these tables instead of branching on the model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrix {

// One row of a model's device file table.
struct FileEntry {
    char name[9];           // 8 characters padded with spaces, then 0
    char ext[4];            // 3 characters, then 0
    uint32_t addressHigh;   // upper 16 bits of the start address
    uint32_t addressLow;    // lower 16 bits of the start address
    uint32_t regionSize;    // bytes reserved in device memory, a multiple of 256
    uint32_t headLength;    // bytes of the first download block taken from the head
    uint8_t headType;       // byte 40 of the file's head

    uint32_t startAddress() const noexcept { return (addressHigh << 16) | addressLow; }
};

inline constexpr size_t kLinkCodeSize = 8;

struct ModelProfile {
    const char16_t* model;              // the name GetTransObj accepts
    const char* linkCode;               // kLinkCodeSize ASCII characters
    std::span<const FileEntry> files;   // row 0 is the model's program file
};

extern const ModelProfile kK410Profile;
extern const ModelProfile kQ580Profile;

// The letter that names a data file in its head (byte 12), by row index;
// 0 where a row has no letter.
inline constexpr std::array<char, 5> kDataFileLetters{'\0', 'T', 'U', 'B', 'S'};

// ---- File heads ---------------------------------------------------------

inline constexpr size_t kHeadSize = 64;
using HeadBytes = std::array<uint8_t, kHeadSize>;

namespace head {
inline constexpr size_t kModel = 8;          // 32-byte model text
inline constexpr size_t kModelLetter = 12;   // fifth character of the model text
inline constexpr size_t kModelEnd = 40;
inline constexpr size_t kType = 40;
inline constexpr size_t kMatchCode = 48;     // four 16-bit words
inline constexpr size_t kMatchCodeSize = 8;
inline constexpr size_t kChecksum = 60;
}  // namespace head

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
