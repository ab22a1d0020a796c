// Wirelane's C exports: each runs one protocol function on the process-wide
// link state. No exception leaves an export; a failure inside becomes the
// export's failure result.
#include <string_view>

#include "link_core.hpp"
#include "text.hpp"
#include "wirelane.h"

using wirelane::processState;

namespace {

// Result is deduced from onFailure alone and the body's value converts to it, which is why
// GetTxBuffer casts its nullptr to uint8_t*. Each body calls processState() itself, so a throw
// from there is caught as well.
template <typename Result, typename Body>
Result guarded(Result onFailure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

template <typename Body>
void guarded(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

SCAN_API void SCAN_CALL SetPort(ScanText name, uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                                uint8_t stopBits) {
    // The caller's reference is released on every path.
    const scan::Text owned = scan::Text::adopt(name);
    // setPort copies the name into the state, so the view need only outlast this call. The
    // settings reach the line at the next OpenPort.
    guarded([&] {
        wirelane::setPort(processState(), owned.view(), {baudRate, byteSize, parity, stopBits});
    });
}

SCAN_API void SCAN_CALL SetTimeOut(uint32_t milliseconds) {
    guarded([&] { wirelane::setTimeOut(processState(), milliseconds); });
}

SCAN_API bool SCAN_CALL OpenPort(void) {
    return guarded(false, [] { return wirelane::openPort(processState()); });
}

SCAN_API void SCAN_CALL ClosePort(void) {
    guarded([] { wirelane::closePort(processState()); });
}

// True means the output queue has drained, not merely that the bytes were handed over.
SCAN_API bool SCAN_CALL TxData(const uint8_t* data, uint32_t count) {
    return guarded(false, [&] { return wirelane::txData(processState(), data, count); });
}

// The time-out bounds the wait for the first byte and then each silence, not the whole receive.
// With count 0 it waits until input is queued and takes none of it.
SCAN_API bool SCAN_CALL RxData(uint8_t* buffer, uint32_t count) {
    return guarded(false, [&] { return wirelane::rxData(processState(), buffer, count); });
}

SCAN_API void SCAN_CALL ClearRxData(void) {
    guarded([] { wirelane::clearRxData(processState()); });
}

SCAN_API int32_t SCAN_CALL GetError(void) {
    return guarded(int32_t{0}, [] { return processState().linkError; });
}

// This is the live frame buffer, not a copy: the next request or reply overwrites it.
SCAN_API uint8_t* SCAN_CALL GetTxBuffer(void) {
    return guarded(static_cast<uint8_t*>(nullptr), [] { return processState().frame; });
}

// A null or empty group keeps its old bytes; one group over 256 bytes refuses both.
SCAN_API void SCAN_CALL SetReadValue(const uint8_t* a, uint32_t countA, const uint8_t* b, uint32_t countB) {
    guarded([&] { wirelane::setReadValue(processState(), a, countA, b, countB); });
}

// Builds the frame without sending it. Counts of 4 and 8 with a checksum give 2 + 4 + 8 + 1 = 15.
// A refused build shows only as an unchanged *length.
SCAN_API void SCAN_CALL GetPacket(uint8_t opcode, uint32_t* length, uint32_t countA, uint32_t countB,
                                  uint8_t checksum) {
    guarded([&] { wirelane::getPacket(processState(), opcode, length, countA, countB, checksum != 0); });
}

// The length counts the start byte and opcode: 7 leaves four payload bytes and a checksum at the
// front of the frame buffer.
SCAN_API bool SCAN_CALL ReadPacket(uint32_t opcode, uint32_t length) {
    return guarded(false, [&] { return wirelane::readPacket(processState(), opcode, length); });
}

SCAN_API bool SCAN_CALL PLink(const char* code) {
    return guarded(false, [&] { return wirelane::pLink(processState(), code); });
}

// The result is true on every path, so it does not tell whether the device answered.
SCAN_API bool SCAN_CALL OffLink(void) {
    return guarded(true, [] { return wirelane::offLink(processState()); });
}

SCAN_API bool SCAN_CALL Echo(void) {
    return guarded(false, [] { return wirelane::echo(processState()); });
}

SCAN_API void SCAN_CALL Resend(void) {
    guarded([] { wirelane::resend(processState()); });
}

SCAN_API void SCAN_CALL ResetSystem(void) {
    guarded([] { wirelane::resetSystem(processState()); });
}

// Exactly 8 name bytes and 3 extension bytes are read, with no search for a terminator, so the
// caller pads shorter ones.
SCAN_API bool SCAN_CALL Delete_File(const char* name, const char* ext) {
    return guarded(false, [&] { return wirelane::deleteFile(processState(), name, ext); });
}

SCAN_API bool SCAN_CALL Write_File(const char* name, const char* ext, uint32_t address, uint32_t size) {
    return guarded(false, [&] { return wirelane::writeFile(processState(), name, ext, address, size); });
}

// A short block is filled up with zeros, and a full block is always sent.
SCAN_API bool SCAN_CALL WriteData(uint32_t position, const uint8_t* data, uint32_t count) {
    return guarded(false, [&] { return wirelane::writeData(processState(), position, data, count); });
}

SCAN_API bool SCAN_CALL Read_File(const char* name, const char* ext, uint32_t* size) {
    return guarded(false, [&] { return wirelane::readFile(processState(), name, ext, size); });
}

// Start with *block at 0 and pass the same cell back: each good reply stores its block value
// there, and a nonzero value awaits the next block without a new request.
SCAN_API bool SCAN_CALL ReadData(uint32_t* block, uint8_t* buffer, uint32_t count) {
    return guarded(false, [&] { return wirelane::readData(processState(), block, buffer, count); });
}

SCAN_API bool SCAN_CALL DeleteBlock(uint32_t block) {
    return guarded(false, [&] { return wirelane::deleteBlock(processState(), block); });
}

SCAN_API bool SCAN_CALL GetRTC(uint32_t* clock) {
    return guarded(false, [&] { return wirelane::getRtc(processState(), clock); });
}

SCAN_API bool SCAN_CALL SetRTC(uint32_t clock) {
    return guarded(false, [&] { return wirelane::setRtc(processState(), clock); });
}

// The hook runs inside the sending or receiving call, so the context must stay valid until the
// hook is replaced.
SCAN_API void SCAN_CALL SetTraceHook(TraceProc proc, void* context) {
    guarded([&] { wirelane::setTraceHook(processState(), proc, context); });
}

SCAN_API int32_t SCAN_CALL GetPortSystemError(void) {
    return guarded(int32_t{0}, [] { return static_cast<int32_t>(processState().port.systemError()); });
}

// The header's version macros are written out by hand: a project version
// they do not match fails the build here.
static_assert(std::string_view(WIRELANE_VERSION_STRING) == SCAN_VERSION,
              "WIRELANE_VERSION_* in wirelane.h differ from the project version");

SCAN_API const char* SCAN_CALL WirelaneVersion(void) { return SCAN_VERSION; }
