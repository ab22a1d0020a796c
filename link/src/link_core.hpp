// Wirelane's protocol logic: the port functions, the frame layer, the link
// commands and the device commands, as plain functions over one LinkState.
//
// The exports run these on the one process-wide state (processState());
// tests run them on a state of their own with a scripted port and clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scan_protocol.hpp"
#include "serial_port.hpp"
#include "wirelane.h"

namespace wirelane {

inline constexpr size_t kFrameBufferSize = 512;
inline constexpr size_t kParamBufferSize = 256;
using scan::models::kBlockSize;
inline constexpr uint32_t kInQueueSize = 1024;
inline constexpr uint32_t kOutQueueSize = 512;
inline constexpr PortTimeouts kPortTimeouts{0, 0, 20, 0, 20};
inline constexpr uint32_t kDefaultReceiveTimeout = 100;
// Longest reply ReadPacket accepts: two header bytes and a full frame buffer.
inline constexpr uint32_t kMaxReplyLength = kFrameBufferSize + 2;
// Bytes ReadPacket drops while hunting for the start byte before it gives up,
// so a line that never stops sending junk cannot hold a caller for ever.
inline constexpr uint32_t kMaxDroppedBytes = 4096;
// The whole hunt ends once this many receive time-outs have passed since it
// began, however the junk is timed.
inline constexpr uint32_t kHuntTimeouts = 2;
// ClearRxData reads the input queue in rounds of its 1024-byte discard
// buffer until the queue is empty, at most this many rounds (64 KiB).
inline constexpr uint32_t kMaxDiscardRounds = 64;

inline constexpr uint8_t kStartByte = scan::models::kStart;
using scan::models::kErrorReply;

// The commands of the device protocol, named by their opcodes; each has its
// row (request and reply) in the protocol's command table.
enum class Command : uint8_t {
    Link = scan::models::OpLink,
    Unlink = scan::models::OpUnlink,
    GetClock = scan::models::OpGetClock,
    SetClock = scan::models::OpSetClock,
    DeleteFile = scan::models::OpDeleteFile,
    WriteFile = scan::models::OpWriteFile,
    WriteData = scan::models::OpWriteData,
    ReadFile = scan::models::OpReadFile,
    ReadData = scan::models::OpReadData,
    DeleteBlock = scan::models::OpDeleteBlock,
    Echo = scan::models::OpEcho,
    ResetSystem = scan::models::OpReset,
    Resend = scan::models::OpResend,
};

using CommandInfo = scan::models::OpInfo;

constexpr const CommandInfo& info(Command c) { return *scan::models::findOp(static_cast<uint8_t>(c)); }

using scan::models::kLinkSignature;

// Everything Wirelane keeps: the port settings of the port layer and the
// buffers and last-error cell of the frame layer.
struct LinkState {
    LinkState(SerialPort& p, TickClock& c) : port(p), clock(c) {}
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;

    SerialPort& port;
    TickClock& clock;

    std::u16string portName;
    PortSettings settings{};
    uint32_t receiveTimeout = kDefaultReceiveTimeout;

    uint8_t frame[kFrameBufferSize] = {};
    uint8_t paramA[kParamBufferSize] = {};
    uint8_t paramB[kParamBufferSize] = {};
    int32_t linkError = WIRELANE_OK;  // a WirelaneError, or the device's code

    TraceProc trace = nullptr;
    void* traceContext = nullptr;
};

// The process-wide state behind the exports, on the platform's port and clock.
LinkState& processState();

// Milliseconds from `start` to `now` on the wrapping tick counter.
constexpr uint32_t elapsedMs(uint32_t start, uint32_t now) {
    return now >= start ? now - start : (0xFFFFFFFFu - start) + now;
}
// Two's complement of the 8-bit sum of the bytes.
using scan::models::checksum;

// ---- Port access ----
void setPort(LinkState& s, std::u16string_view name, const PortSettings& settings);
void setTimeOut(LinkState& s, uint32_t milliseconds);
bool openPort(LinkState& s);
void closePort(LinkState& s);
bool txData(LinkState& s, const uint8_t* data, uint32_t count);
bool rxData(LinkState& s, uint8_t* buffer, uint32_t count);
// RxData under another time-out than the receive time-out.
bool receive(LinkState& s, uint8_t* buffer, uint32_t count, uint32_t timeout);
void clearRxData(LinkState& s);
void setTraceHook(LinkState& s, TraceProc proc, void* context);

// ---- Frames and link commands ----
void setReadValue(LinkState& s, const uint8_t* a, uint32_t countA, const uint8_t* b, uint32_t countB);
bool getPacket(LinkState& s, uint8_t opcode, uint32_t* length, uint32_t countA, uint32_t countB, bool withChecksum);
bool readPacket(LinkState& s, uint32_t opcode, uint32_t length);
bool pLink(LinkState& s, const char* code);
bool offLink(LinkState& s);
bool echo(LinkState& s);
void resend(LinkState& s);
void resetSystem(LinkState& s);

// ---- Device file and clock commands ----
bool deleteFile(LinkState& s, const char* name, const char* ext);
bool writeFile(LinkState& s, const char* name, const char* ext, uint32_t address, uint32_t size);
bool writeData(LinkState& s, uint32_t position, const uint8_t* data, uint32_t count);
bool readFile(LinkState& s, const char* name, const char* ext, uint32_t* size);
bool readData(LinkState& s, uint32_t* block, uint8_t* buffer, uint32_t count);
bool deleteBlock(LinkState& s, uint32_t block);
bool getRtc(LinkState& s, uint32_t* clock);
bool setRtc(LinkState& s, uint32_t clock);

}  // namespace wirelane
