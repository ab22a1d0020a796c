// The two scanner models, written down once for the transfer library and
// the tools: their device file tables and link codes, the order in which
// model detection tries them, the 64-byte file head, and the reading of a
// device file's head. Internal to this project: no installed header
// includes it. The link codes are build settings (link_codes.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "link_codes.h"
#include "scan_protocol.hpp"

namespace scan::models {

// ---- Device file tables --------------------------------------------------------

// One row of a device file table; the index of a row is the host's file index.
// Row 0 is the model's program file, the others are its data files.
struct FileRow {
    std::string_view name;  // 8 characters, padded with spaces
    std::string_view ext;   // 3 characters
    uint32_t address;       // start address in device memory
    uint32_t regionSize;    // bytes reserved for the file, a multiple of 256
    uint32_t headLength;    // bytes of the first block taken from the prepared head
    uint8_t headType;       // byte 40 of the file's head
    char letter;            // letter written into a data file's head model text (0: none)

    // "Q580T": the name without its padding.
    constexpr std::string_view trimmedName() const {
        const auto end = name.find_last_not_of(' ');
        return end == std::string_view::npos ? std::string_view{} : name.substr(0, end + 1);
    }
    // "Q580T.DAT": the device's name of the file.
    std::string fileName() const { return std::string(trimmedName()) + "." + std::string(ext); }
};

struct Model {
    std::string_view name;      // "K410" or "Q580", as GetTransObj takes it
    std::string_view linkCode;  // kLinkCodeSize bytes, the build setting of the model
    std::span<const FileRow> files;
    bool hasClock;
};

inline constexpr FileRow kK410Files[] = {
    {"KERNEL  ", "EXE", 0x08003000, 0x14000, 128, 0x80, 0},
};
inline constexpr FileRow kQ580Files[] = {
    {"Q580    ", "EXE", 0x08004000, 0x3A000, 64, 0x80, 0},
    {"Q580T   ", "DAT", 0x0803E000, 0x800, 64, 0x93, 'T'},
    {"Q580U   ", "DAT", 0x0803E800, 0x800, 64, 0x92, 'U'},
    {"Q580B   ", "DAT", 0x0803F000, 0x800, 64, 0x91, 'B'},
    {"Q580S   ", "DAT", 0x0803F800, 0x800, 64, 0x90, 'S'},
};

// Every model, in the order that model detection tries them.
inline constexpr Model kModels[] = {
    {"K410", FERRIX_K410_LINK_CODE, kK410Files, false},
    {"Q580", FERRIX_Q580_LINK_CODE, kQ580Files, true},
};
inline constexpr const Model& kK410 = kModels[0];
inline constexpr const Model& kQ580 = kModels[1];
static_assert(std::string_view(FERRIX_K410_LINK_CODE).size() == kLinkCodeSize, "the K410 link code has 8 characters");
static_assert(std::string_view(FERRIX_Q580_LINK_CODE).size() == kLinkCodeSize, "the Q580 link code has 8 characters");

// The model of that exact name, or null.
constexpr const Model* findModel(std::string_view name) {
    for (const auto& m : kModels)
        if (m.name == name) return &m;
    return nullptr;
}

// ---- File heads ------------------------------------------------------------------

inline constexpr size_t kHeadSize = 64;
using Head = std::array<uint8_t, kHeadSize>;

// Byte offsets in a head.
namespace head {
inline constexpr size_t kText = 2;           // the head's text, to kModelEnd (the model text ends it)
inline constexpr size_t kModel = 8;          // 32-byte model text
inline constexpr size_t kModelLetter = 12;   // fifth character of the model text
inline constexpr size_t kModelEnd = 40;
inline constexpr size_t kType = 40;
inline constexpr size_t kMatchCode = 48;     // four 16-bit words
inline constexpr size_t kMatchCodeSize = 8;
inline constexpr size_t kChecksum = 60;      // the body checksum, 32 bits
}  // namespace head

// A data file's head as the download prepares it: the head of the device's
// program with the data file's own type byte (byte 40).
constexpr Head dataFileHead(const Head& programHead, uint8_t headType) {
    Head h = programHead;
    h[head::kType] = headType;
    return h;
}

// A data file's letter goes into the model text, whose other 27 characters
// become zeros; a row without a letter leaves the text as it is.
constexpr void putLetter(Head& h, char letter) {
    if (letter == '\0') return;
    h[head::kModelLetter] = static_cast<uint8_t>(letter);
    for (size_t i = head::kModelLetter + 1; i < head::kModelEnd; ++i) h[i] = 0;
}

// The body checksum (bytes 60 to 63) from the sum of the words of the body,
// everything after the head (wordSum): its two's complement, so that the
// words and the checksum add up to 0.
constexpr uint32_t bodyChecksum(uint32_t bodyWordSum) { return 0u - bodyWordSum; }

// Bytes of the first block that the prepared head replaces: a row whose
// head length exceeds the head keeps the file's own bytes after it.
constexpr size_t headBytesInFirstBlock(uint32_t headLength) { return headLength < kHeadSize ? headLength : kHeadSize; }

// ---- Reading a device file's head ------------------------------------------------------

// The device's error code for a file it does not hold.
inline constexpr int32_t kErrFileNotFound = WIRELANE_DEVICE_FILE_NOT_FOUND;

enum class HeadRead { ok = 0, noFile = 1, failed = 2 };

// Reads the first 64 bytes of a device file over an open link into `h`:
// Read_File under a 100 ms time-out (the length it reports is not used),
// then one ReadData of the first block under 2000 ms. `link` offers the
// link library's SetTimeOut, Read_File, ReadData and GetError, and
// AfterRead, called after every read except one that found no file. `h`
// holds zeros unless the head was read.
template <typename Link>
HeadRead readDeviceHead(const Link& link, const char* name, const char* ext, Head& h) {
    h.fill(0);
    link.SetTimeOut(100u);
    uint32_t length = 0;
    if (!link.Read_File(name, ext, &length)) {
        if (link.GetError() == kErrFileNotFound) return HeadRead::noFile;
        link.AfterRead();
        return HeadRead::failed;
    }
    link.SetTimeOut(2000u);
    uint32_t block = 0;
    const bool read = link.ReadData(&block, h.data(), static_cast<uint32_t>(kHeadSize));
    link.AfterRead();
    return read ? HeadRead::ok : HeadRead::failed;
}

}  // namespace scan::models
