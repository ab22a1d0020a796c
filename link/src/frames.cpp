// The frame layer: building requests, reading replies, and the link commands.
#include <algorithm>
#include <cstring>

#include "frame_io.hpp"

namespace wirelane {

uint32_t buildFrame(LinkState& s, uint8_t opcode, uint32_t countA, uint32_t countB, bool withChecksum) {
    s.frame[0] = kStartByte;
    s.frame[1] = opcode;
    std::memcpy(s.frame + 2, s.paramA, countA);
    std::memcpy(s.frame + 2 + countA, s.paramB, countB);
    uint32_t length = 2 + countA + countB;
    if (withChecksum) {
        s.frame[length] = checksum(s.frame + 2, countA + countB);
        ++length;
    }
    return length;
}

bool sendRequest(LinkState& s, Command command, uint32_t countA, uint32_t countB) {
    const CommandInfo& c = info(command);
    const uint32_t length = buildFrame(s, c.opcode, countA, countB, c.checksummed);
    return txData(s, s.frame, length);
}

bool awaitReply(LinkState& s, Command command) {
    const CommandInfo& c = info(command);
    if (!c.replyChecked) return rxData(s, s.frame, c.replyLength);
    return readPacket(s, c.replyOpcode, c.replyLength);
}

void setReadValue(LinkState& s, const uint8_t* a, uint32_t countA, const uint8_t* b, uint32_t countB) {
    const bool copyA = a != nullptr && countA > 0;
    const bool copyB = b != nullptr && countB > 0;
    if ((copyA && countA > kParamBufferSize) || (copyB && countB > kParamBufferSize)) return;
    if (copyA) std::memcpy(s.paramA, a, countA);
    if (copyB) std::memcpy(s.paramB, b, countB);
}

bool getPacket(LinkState& s, uint8_t opcode, uint32_t* length, uint32_t countA, uint32_t countB, bool withChecksum) {
    if (length == nullptr || countA > kParamBufferSize || countB > kParamBufferSize) return false;
    if (2 + countA + countB + (withChecksum ? 1u : 0u) > kFrameBufferSize) return false;
    *length = buildFrame(s, opcode, countA, countB, withChecksum);
    return true;
}

bool readPacket(LinkState& s, uint32_t opcode, uint32_t length) {
    s.linkError = WIRELANE_ERROR_RECEIVE;
    if (length < 2 || length > kMaxReplyLength) return false;

    // Hunt for the start byte, one byte per receive. Each receive waits at
    // most T, and never past the end of the whole hunt (kHuntTimeouts x T
    // from its start), so junk that keeps arriving just within the time-out
    // cannot hold the reader for longer than that.
    const uint64_t huntLimit = uint64_t{kHuntTimeouts} * s.receiveTimeout;
    const uint32_t huntStart = s.clock.now();
    for (uint32_t dropped = 0;; ++dropped) {
        const uint64_t spent = elapsedMs(huntStart, s.clock.now());
        if (spent > huntLimit) return false;
        const uint64_t left = huntLimit - std::min(spent, huntLimit);
        const uint32_t timeout = static_cast<uint32_t>(std::min<uint64_t>(s.receiveTimeout, left));
        if (!receive(s, s.frame, 1, timeout)) return false;
        if (s.frame[0] == kStartByte) break;
        if (dropped == kMaxDroppedBytes) return false;
    }

    if (!rxData(s, s.frame, 1)) return false;
    const uint8_t replyOpcode = s.frame[0];
    if (replyOpcode != static_cast<uint8_t>(opcode)) {
        s.linkError = WIRELANE_ERROR_BAD_REPLY;
        if (replyOpcode == kErrorReply && rxData(s, s.frame, 1)) s.linkError = s.frame[0];
        return false;
    }

    if (length != 2) {
        const uint32_t rest = length - 2;
        if (!rxData(s, s.frame, rest)) return false;
        // Payload and checksum together sum to 0.
        if (checksum(s.frame, rest) != 0) return false;
    }
    s.linkError = WIRELANE_OK;
    return true;
}

bool pLink(LinkState& s, const char* code) {
    const bool linked = [&] {
        if (!s.port.isOpen()) {
            s.linkError = WIRELANE_ERROR_OPEN;
            if (!openPort(s)) return false;
        }
        s.linkError = WIRELANE_ERROR_SYNC;
        if (code == nullptr) return false;
        std::memcpy(s.paramA, kLinkSignature.data(), kLinkSignature.size());
        std::memcpy(s.paramB, code, scan::models::kLinkCodeSize);
        if (!sendRequest(s, Command::Link, kLinkSignature.size(), scan::models::kLinkCodeSize)) return false;
        return awaitReply(s, Command::Link);
    }();
    // A failed link never leaves a port open, even one that was open before.
    if (!linked) closePort(s);
    return linked;
}

bool offLink(LinkState& s) {
    if (s.port.isOpen()) {
        // The device's answer is read and not looked at.
        sendRequest(s, Command::Unlink, 0, 0);
        awaitReply(s, Command::Unlink);
    }
    s.linkError = WIRELANE_OK;
    closePort(s);
    return true;
}

bool echo(LinkState& s) {
    if (!s.port.isOpen()) return false;
    s.linkError = WIRELANE_ERROR_SEND;
    if (!sendRequest(s, Command::Echo, 0, 0)) return false;
    return awaitReply(s, Command::Echo);
}

namespace {

void sendUnanswered(LinkState& s, Command command) {
    if (!s.port.isOpen()) return;
    s.linkError = WIRELANE_OK;
    sendRequest(s, command, 0, 0);
}

}  // namespace

void resend(LinkState& s) { sendUnanswered(s, Command::Resend); }

void resetSystem(LinkState& s) { sendUnanswered(s, Command::ResetSystem); }

}  // namespace wirelane
