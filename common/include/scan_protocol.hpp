// The scanners' serial frame protocol, written down once for the link
// library (which speaks it), the emulator (which answers it) and the host
// (which decodes its trace): the start byte, the error reply, the link
// signature, the command table, the frame checksum and the little-endian
// words that frames and file heads carry. Internal to this project: no
// installed header includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The error values are the public header's (one definition).
#include "wirelane.h"

namespace scan::models {

inline constexpr uint8_t kStart = 0xA5;
inline constexpr uint8_t kErrorReply = 0xFF;  // followed by the device's error code

// The first 8 bytes of the link request; the model's link code follows.
inline constexpr std::string_view kLinkSignature = "$VELMOR$";
inline constexpr size_t kLinkCodeSize = 8;

// The link library's own error values (its GetError), beside the device's
// error codes: the names of wirelane.h (WirelaneError).
inline constexpr int32_t kLinkOk = WIRELANE_OK;
inline constexpr int32_t kLinkBadReply = WIRELANE_ERROR_BAD_REPLY;
inline constexpr int32_t kLinkOpenFailed = WIRELANE_ERROR_OPEN;  // the port did not open, or refused a setting
inline constexpr int32_t kLinkSyncFailed = WIRELANE_ERROR_SYNC;
inline constexpr int32_t kLinkSendFailed = WIRELANE_ERROR_SEND;
inline constexpr int32_t kLinkReceiveFailed = WIRELANE_ERROR_RECEIVE;

// Bytes that one WriteData or ReadData frame carries.
inline constexpr size_t kBlockSize = 256;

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
// checksum included).
struct OpInfo {
    uint8_t opcode;
    std::string_view name;   // the link library's export that sends it
    bool checksummed;        // the request ends with the checksum of its payload (if empty: 0)
    uint16_t requestLength;  // ReadData: the request for a first block
    uint8_t replyOpcode;     // what the device answers with; 0: nothing
    uint16_t replyLength;    // 0: the device sends nothing
    bool replyChecked;       // the link compares the reply's opcode; OffLink reads its two bytes unseen
};

inline constexpr OpInfo kOps[] = {
    // opcode       name           checksum request reply length checked
    {OpLink, "PLink", true, 19, 0x82, 2, true},  // the signature and the link code
    {OpUnlink, "OffLink", false, 2, 0x83, 2, false},
    {OpGetClock, "GetRTC", false, 2, 0x85, 7, true},
    {OpSetClock, "SetRTC", true, 7, 0x86, 2, true},
    {OpDeleteFile, "Delete_File", true, 14, 0x93, 2, true},
    {OpWriteFile, "Write_File", true, 22, 0x94, 2, true},
    {OpWriteData, "WriteData", true, 263, 0x95, 2, true},
    {OpReadFile, "Read_File", true, 14, 0x96, 7, true},
    {OpReadData, "ReadData", true, 3, 0x97, 263, true},
    {OpDeleteBlock, "DeleteBlock", true, 7, 0x96, 2, true},  // answered with Read_File's 0x96
    {OpEcho, "Echo", false, 2, 0xFE, 2, true},
    {OpReset, "ResetSystem", false, 2, 0, 0, false},
    {OpResend, "Resend", false, 2, 0, 0, false},
};

// The row of `opcode`, or null.
constexpr const OpInfo* findOp(uint8_t opcode) {
    for (const auto& op : kOps)
        if (op.opcode == opcode) return &op;
    return nullptr;
}

// The opcode of the command called `name` ("WriteData"), or -1.
constexpr int opcodeByName(std::string_view name) {
    for (const auto& op : kOps)
        if (op.name == name) return op.opcode;
    return -1;
}

// Two's complement of the 8-bit sum: payload plus checksum add up to 0.
constexpr uint8_t checksum(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(-sum);
}
constexpr uint8_t checksum(std::span<const uint8_t> payload) { return checksum(payload.data(), payload.size()); }

constexpr uint32_t getLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// `sum` plus the little-endian 32-bit words of `bytes`, wrapping; a last
// partial word counts its missing high bytes as 0.
constexpr uint32_t wordSum(std::span<const uint8_t> bytes, uint32_t sum = 0) {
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
