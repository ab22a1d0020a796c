// The two scanner models as the tools see them: their device file tables,
// link codes and the frame opcodes. Shared by the emulator (which plays a
// device) and the host (which checks arguments and decodes its trace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "link_codes.h"

namespace scan::models {

inline constexpr std::string_view kLinkSignature = "$VELMOR$";
inline constexpr size_t kHeadSize = 64;
inline constexpr size_t kBlockSize = 256;

// One row of a device file table; the index of a row is the host's file index.
struct FileRow {
    std::string_view name;  // 8 characters, padded with spaces
    std::string_view ext;   // 3 characters
    uint32_t address;       // start address in device memory
    uint32_t regionSize;    // bytes reserved for the file, a multiple of 256
    uint32_t headLength;    // bytes of the first block taken from the prepared head
    uint8_t headType;       // byte 40 of the file's head
    char letter;            // letter written into a data file's head model text (0: none)

    // "Q580T.DAT": the name without its padding, a dot and the extension.
    std::string_view trimmedName() const {
        const auto end = name.find_last_not_of(' ');
        return end == std::string_view::npos ? std::string_view{} : name.substr(0, end + 1);
    }
    // "Q580T.DAT": the device's name of the file.
    std::string fileName() const { return std::string(trimmedName()) + "." + std::string(ext); }
};

struct Model {
    std::string_view name;      // "K410" or "Q580", as GetTransObj takes it
    std::string_view linkCode;  // 8 bytes, the build setting of the profile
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

inline constexpr Model kModels[] = {
    {"K410", FERRIX_K410_LINK_CODE, kK410Files, false},
    {"Q580", FERRIX_Q580_LINK_CODE, kQ580Files, true},
};
static_assert(std::string_view(FERRIX_K410_LINK_CODE).size() == 8);
static_assert(std::string_view(FERRIX_Q580_LINK_CODE).size() == 8);

// The model of that exact name, or null.
inline const Model* findModel(std::string_view name) {
    for (const auto& m : kModels)
        if (m.name == name) return &m;
    return nullptr;
}

// ---- Frames ------------------------------------------------------------------

inline constexpr uint8_t kStart = 0xA5;
inline constexpr uint8_t kErrorReply = 0xFF;

enum Opcode : uint8_t {
    OpLink = 0x02,
    OpUnlink = 0x03,
    OpGetClock = 0x05,
    OpSetClock = 0x06,
    OpDeleteFile = 0x13,
    OpWriteFile = 0x14,
    OpWriteData = 0x15,
    OpReadFile = 0x16,
    OpReadData = 0x17,
    OpDeleteBlock = 0x21,
    OpEcho = 0x7E,
    OpReset = 0xF0,
    OpResend = 0xF7,
};

// Request and reply of one command; lengths are whole frames (start byte and
// checksum included). A reply length of 0: the device sends nothing.
struct OpInfo {
    uint8_t opcode;
    std::string_view name;
    uint16_t requestLength;
    uint8_t replyOpcode;
    uint16_t replyLength;
};

inline constexpr OpInfo kOps[] = {
    {OpLink, "PLink", 19, 0x82, 2},
    {OpUnlink, "OffLink", 2, 0x83, 2},
    {OpGetClock, "GetRTC", 2, 0x85, 7},
    {OpSetClock, "SetRTC", 7, 0x86, 2},
    {OpDeleteFile, "Delete_File", 14, 0x93, 2},
    {OpWriteFile, "Write_File", 22, 0x94, 2},
    {OpWriteData, "WriteData", 263, 0x95, 2},
    {OpReadFile, "Read_File", 14, 0x96, 7},
    {OpReadData, "ReadData", 3, 0x97, 263},
    {OpDeleteBlock, "DeleteBlock", 7, 0x96, 2},
    {OpEcho, "Echo", 2, 0xFE, 2},
    {OpReset, "ResetSystem", 2, 0, 0},
    {OpResend, "Resend", 2, 0, 0},
};

inline const OpInfo* findOp(uint8_t opcode) {
    for (const auto& op : kOps)
        if (op.opcode == opcode) return &op;
    return nullptr;
}

// The opcode of the command called `name` ("WriteData"), or -1.
inline int opcodeByName(std::string_view name) {
    for (const auto& op : kOps)
        if (op.name == name) return op.opcode;
    return -1;
}

// Two's complement of the 8-bit sum: payload plus checksum add up to 0.
inline uint8_t checksum(std::span<const uint8_t> payload) {
    uint8_t sum = 0;
    for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
    return static_cast<uint8_t>(0x100 - sum);
}

inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Sum of little-endian 32-bit words; a last partial word is zero-filled.
inline uint32_t wordSum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) sum += getLe32(bytes.data() + i);
    if (i < bytes.size()) {
        uint8_t last[4] = {0, 0, 0, 0};
        for (size_t k = 0; i + k < bytes.size(); ++k) last[k] = bytes[i + k];
        sum += getLe32(last);
    }
    return sum;
}

}  // namespace scan::models
