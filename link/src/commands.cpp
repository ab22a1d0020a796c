// The device's file and clock commands: one request frame, one reply each.
//
// Every command copies its fields into the parameter buffers (name and
// extension, or a 32-bit value, in buffer A; a second group in buffer B),
// builds its request from them, sends it and reads the reply of its row in
// the command table. Out-cells are written only after a good reply.
#include <cstring>

#include "frame_io.hpp"

namespace wirelane {

namespace {

constexpr uint32_t kNameLength = 8;
constexpr uint32_t kExtLength = 3;

using scan::models::getLe32;
using scan::models::putLe32;

// Name and extension, sent exactly as given, at the start of buffer A.
uint32_t putFileName(LinkState& s, const char* name, const char* ext) {
    std::memcpy(s.paramA, name, kNameLength);
    std::memcpy(s.paramA + kNameLength, ext, kExtLength);
    return kNameLength + kExtLength;
}

// Steps 3 to 5 of every command: mark the send step, send, read the reply.
bool exchange(LinkState& s, Command command, uint32_t countA, uint32_t countB) {
    s.linkError = WIRELANE_ERROR_SEND;
    if (!sendRequest(s, command, countA, countB)) return false;
    return awaitReply(s, command);
}

}  // namespace

bool deleteFile(LinkState& s, const char* name, const char* ext) {
    if (name == nullptr || ext == nullptr || !s.port.isOpen()) return false;
    const uint32_t countA = putFileName(s, name, ext);
    return exchange(s, Command::DeleteFile, countA, 0);
}

bool writeFile(LinkState& s, const char* name, const char* ext, uint32_t address, uint32_t size) {
    if (name == nullptr || ext == nullptr || !s.port.isOpen()) return false;
    const uint32_t countA = putFileName(s, name, ext);
    putLe32(s.paramB, address);
    putLe32(s.paramB + 4, size);
    return exchange(s, Command::WriteFile, countA, 8);
}

bool writeData(LinkState& s, uint32_t position, const uint8_t* data, uint32_t count) {
    if (count > kBlockSize || (data == nullptr && count > 0) || !s.port.isOpen()) return false;
    putLe32(s.paramA, position);
    std::memset(s.paramB, 0, kBlockSize);
    if (count > 0) std::memcpy(s.paramB, data, count);
    return exchange(s, Command::WriteData, 4, kBlockSize);
}

bool readFile(LinkState& s, const char* name, const char* ext, uint32_t* size) {
    if (name == nullptr || ext == nullptr || size == nullptr || !s.port.isOpen()) return false;
    const uint32_t countA = putFileName(s, name, ext);
    if (!exchange(s, Command::ReadFile, countA, 0)) return false;
    *size = getLe32(s.frame);
    return true;
}

bool readData(LinkState& s, uint32_t* block, uint8_t* buffer, uint32_t count) {
    if (block == nullptr || count > kBlockSize || (buffer == nullptr && count > 0) || !s.port.isOpen())
        return false;
    s.linkError = WIRELANE_ERROR_SEND;
    // A zero block cell asks for the first block; otherwise the device is
    // already sending and only the next block is awaited.
    if (*block == 0 && !sendRequest(s, Command::ReadData, 0, 0)) return false;
    if (!awaitReply(s, Command::ReadData)) return false;
    *block = getLe32(s.frame);
    // memmove: a host may read the block into the frame buffer itself.
    if (count > 0) std::memmove(buffer, s.frame + 4, count);
    return true;
}

bool deleteBlock(LinkState& s, uint32_t block) {
    if (!s.port.isOpen()) return false;
    putLe32(s.paramA, block);
    return exchange(s, Command::DeleteBlock, 4, 0);
}

// The clock commands do not test for an open port and leave the error of
// the previous command when the send fails (as it does with no port open).
bool getRtc(LinkState& s, uint32_t* clock) {
    if (clock == nullptr) return false;
    if (!sendRequest(s, Command::GetClock, 0, 0)) return false;
    if (!awaitReply(s, Command::GetClock)) return false;
    *clock = getLe32(s.frame);
    return true;
}

bool setRtc(LinkState& s, uint32_t clock) {
    putLe32(s.paramA, clock);
    if (!sendRequest(s, Command::SetClock, 4, 0)) return false;
    return awaitReply(s, Command::SetClock);
}

}  // namespace wirelane
