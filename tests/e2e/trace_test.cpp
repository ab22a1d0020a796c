// The wire trace's decoding: replies reassembled from the runs of bytes the
// link library reports, stray bytes counted, the link code never shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "trace.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds (direction, bytes) runs and returns what the trace printed, without
// the time stamps.
std::vector<std::string> traced(const std::vector<std::pair<int, Bytes>>& runs) {
    // tmpfile gives an unnamed file that goes away when it is closed.
    std::FILE* out = std::tmpfile();
    {
        // The inner scope ends the trace before the file is read back.
        scanlink::WireTrace trace(out);
        for (const auto& [direction, bytes] : runs) trace.onBytes(direction, bytes);
        trace.flush();
    }
    std::rewind(out);
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        // Skips the closing bracket of the time stamp and the space after it.
        text = text.substr(text.find(']') + 2);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(text);
    }
    std::fclose(out);
    return lines;
}

// Direction 0 is what the host sends, 1 what comes back and 2 input thrown away. 00 and 13 arrive
// before a start byte A5, so they count as 2 strays; the next three runs join into one reply of 1
// + 1 + 5 = 7 bytes.
TEST(WireTrace, RepliesAreReassembledFromSingleBytesAndStrayBytesCounted) {
    const auto lines = traced({
        {0, {0xA5, 0x05}},
        {1, {0x00}},
        {1, {0x13}},
        {1, {0xA5}},
        {1, {0x85}},
        {1, {0x01, 0x02, 0x03, 0x04, 0xF6}},
        {0, {0xA5, 0x16, 0x51, 0xAF}},
        {1, {0xA5, 0xFF, 0x89}},
        {2, {0xA5, 0x93}},
        {0, {0xA5, 0x7E}},
        {1, {0xA5}},  // cut short
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "-> GetRTC A5 05 (2 bytes)",
                         "<- 2 stray byte(s) dropped",
                         "<- GetRTC reply A5 85 01 02 03 04 F6 (7 bytes)",
                         "-> Read_File A5 16 51 AF (4 bytes)",
                         "<- error reply 0x89 A5 FF 89 (3 bytes)",
                         "xx 2 byte(s) discarded from the input",
                         "-> Echo A5 7E (2 bytes)",
                         "<- ? A5 (1 bytes) incomplete",
                     }));
}

TEST(WireTrace, TheLinkFramesCodeAndChecksumAreMaskedAndLongFramesShortened) {
    // 2 bytes of head, 16 characters and a checksum make 19. The first 8 characters stay readable;
    // the 8 after them and the checksum become 9 masks.
    Bytes link{0xA5, 0x02};
    for (char c : std::string("$VELMOR$SECRET12")) link.push_back(static_cast<uint8_t>(c));
    link.push_back(0x5C);
    EXPECT_EQ(scanlink::WireTrace::describe(true, link, 0),
              "PLink A5 02 24 56 45 4C 4D 4F 52 24 ** ** ** ** ** ** ** ** ** (19 bytes)");

    // Of the 263 bytes the first 16 and the last 4 are shown and 243 are left out, while the 19
    // bytes above are printed in full.
    Bytes block(263, 0x11);
    block[0] = 0xA5;
    block[1] = 0x97;
    // The last argument is the opcode asked for: the reply to 0x17 carries 0x17 + 0x80 = 0x97.
    EXPECT_EQ(scanlink::WireTrace::describe(false, block, 0x17),
              "ReadData reply A5 97 11 11 11 11 11 11 11 11 11 11 11 11 11 11 .. 11 11 11 11 (263 bytes)");
}

}  // namespace
