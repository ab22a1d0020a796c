// The wire trace (--trace): every frame that crosses the port, time-stamped
// and decoded by opcode, from Wirelane's trace hook. The link code is an
// access secret: its 8 bytes and the link frame's checksum are masked by
// their place in the frame. A port may take a request in several writes,
// so requests are put together again before they are shown, as replies
// are.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace scanlink {

class WireTrace {
public:
    explicit WireTrace(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

    // Takes one run of bytes as the hook reports it (direction: 0 sent,
    // 1 received, 2 discarded).
    void onBytes(int32_t direction, std::span<const uint8_t> bytes);
    // Prints a request or reply that is still incomplete.
    void flush();

    // One line for a frame: "PLink A5 02 24 56 ... ** ** (19 bytes)". Exposed
    // for tests.
    static std::string describe(bool sent, std::span<const uint8_t> frame, uint8_t requestOpcode);

private:
    void print(const char* arrow, const std::string& text);
    void onSent(std::span<const uint8_t> bytes);
    void flushRequest();
    void flushReply();

    std::FILE* out_;
    std::chrono::steady_clock::time_point start_;
    uint8_t lastRequest_ = 0;
    // The request being sent: its bytes so far, and its length once the
    // opcode says it (0: not known yet, or an opcode of unknown length).
    std::array<uint8_t, 600> request_{};
    size_t requestLength_ = 0;
    size_t requestExpected_ = 0;
    // Bytes sent outside a frame: counted, never shown (they may be part of
    // a link frame whose start was missed).
    size_t strayed_ = 0;
    // The reply being received: bytes dropped before its start, then the frame.
    std::array<uint8_t, 600> reply_{};
    size_t replyLength_ = 0;
    size_t replyExpected_ = 0;
    size_t dropped_ = 0;
};

}  // namespace scanlink
