// Serial port access: settings, open and close, and the raw movement of bytes.
#include <algorithm>
#include <cstring>

#include "link_core.hpp"

namespace wirelane {

namespace {

void traceBytes(const LinkState& s, int32_t direction, const uint8_t* bytes, uint32_t count) {
    if (s.trace != nullptr) s.trace(s.traceContext, direction, bytes, count);
}

// The send is complete once the output queue is empty: the reply time-out
// that follows then starts when the request has left the line. The queue
// must shrink at least once in every receive time-out.
bool drainOutput(LinkState& s, uint32_t lastProgress) {
    uint32_t before = UINT32_MAX;
    for (;;) {
        uint32_t queued = 0;
        if (!s.port.queuedOutput(queued)) return false;
        if (queued == 0) return true;
        const uint32_t now = s.clock.now();
        if (queued < before) {
            before = queued;
            lastProgress = now;
        }
        const uint32_t idle = elapsedMs(lastProgress, now);
        if (idle > s.receiveTimeout) return false;
        const uint32_t left = s.receiveTimeout - idle;
        if (!s.port.waitForOutput(left > 0 ? left : 1)) return false;
    }
}

}  // namespace

void setPort(LinkState& s, std::u16string_view name, const PortSettings& settings) {
    s.portName.assign(name);
    s.settings = settings;
}

void setTimeOut(LinkState& s, uint32_t milliseconds) { s.receiveTimeout = milliseconds; }

void setTraceHook(LinkState& s, TraceProc proc, void* context) {
    s.trace = proc;
    s.traceContext = proc != nullptr ? context : nullptr;
}

bool openPort(LinkState& s) {
    if (s.portName.empty()) return false;
    // A second OpenPort would otherwise leak the port it replaces.
    s.port.close();
    if (!s.port.open(s.portName)) return false;

    // From here on a failed step leaves the port open; PLink closes it.
    PortSettings line;
    if (!s.port.readSettings(line)) return false;
    line.baudRate = s.settings.baudRate;
    line.byteSize = s.settings.byteSize;
    line.parity = s.settings.parity;
    line.stopBits = s.settings.stopBits;
    if (!s.port.writeSettings(line)) return false;
    if (!s.port.setEventMask(kEventRxChar | kEventTxEmpty)) return false;
    if (!s.port.purge(kPurgeTxAbort | kPurgeRxAbort)) return false;
    if (!s.port.setupQueues(kInQueueSize, kOutQueueSize)) return false;
    return s.port.setTimeouts(kPortTimeouts);
}

void closePort(LinkState& s) { s.port.close(); }

bool txData(LinkState& s, const uint8_t* data, uint32_t count) {
    if (!s.port.isOpen()) return false;
    if (count == 0) return true;
    if (data == nullptr) return false;

    // Write calls that hand over nothing are repeated, for at most the
    // receive time-out without progress.
    uint32_t sent = 0;
    uint32_t lastProgress = s.clock.now();
    while (sent < count) {
        uint32_t written = 0;
        if (!s.port.write(data + sent, count - sent, written)) return false;
        written = std::min(written, count - sent);
        if (written > 0) {
            traceBytes(s, TRACE_SENT, data + sent, written);
            sent += written;
            lastProgress = s.clock.now();
        } else if (elapsedMs(lastProgress, s.clock.now()) > s.receiveTimeout) {
            return false;
        }
    }
    return drainOutput(s, lastProgress);
}

bool rxData(LinkState& s, uint8_t* buffer, uint32_t count) {
    return receive(s, buffer, count, s.receiveTimeout);
}

bool receive(LinkState& s, uint8_t* buffer, uint32_t count, uint32_t timeout) {
    if (!s.port.isOpen()) return false;
    if (buffer == nullptr && count > 0) return false;
    if (count > 0) std::memset(buffer, 0, count);

    // The first byte must be waiting within the time-out: fail at T or more.
    // The wait is one-byte read calls that wake when the byte arrives (the
    // byte they take is the receive's first); a receive of nothing only
    // watches the queue.
    const uint32_t start = s.clock.now();
    uint32_t received = 0;
    for (;;) {
        uint32_t waiting = 0;
        if (!s.port.waitingBytes(waiting)) return false;
        if (waiting > 0) break;
        const uint32_t elapsed = elapsedMs(start, s.clock.now());
        if (elapsed >= timeout) return false;
        if (count == 0) {
            if (!s.port.waitForInput(timeout - elapsed)) return false;
            continue;
        }
        bool got = false;
        if (!s.port.awaitByte(timeout - elapsed, buffer[0], got)) return false;
        if (got) {
            traceBytes(s, TRACE_RECEIVED, buffer, 1);
            received = 1;
            break;
        }
    }

    // After that only a silence of more than T ends the receive.
    uint32_t last = s.clock.now();
    while (received < count) {
        uint32_t got = 0;
        if (!s.port.read(buffer + received, count - received, got)) return false;
        got = std::min(got, count - received);
        if (got > 0) {
            traceBytes(s, TRACE_RECEIVED, buffer + received, got);
            received += got;
            last = s.clock.now();
        } else if (elapsedMs(last, s.clock.now()) > timeout) {
            return false;
        }
    }
    return true;
}

void clearRxData(LinkState& s) {
    if (!s.port.isOpen()) return;
    uint8_t discard[kInQueueSize];
    for (uint32_t round = 0; round < kMaxDiscardRounds; ++round) {
        uint32_t waiting = 0;
        if (!s.port.waitingBytes(waiting) || waiting == 0) return;
        uint32_t got = 0;
        const uint32_t wanted = std::min<uint32_t>(waiting, sizeof discard);
        if (!s.port.read(discard, wanted, got) || got == 0) return;
        traceBytes(s, TRACE_DISCARDED, discard, std::min(got, wanted));
    }
}

}  // namespace wirelane
