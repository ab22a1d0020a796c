// The wire trace's decoding: replies reassembled from the runs of bytes the
// link library reports, stray bytes counted, the link code never shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_port.hpp"
#include "device/trace.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The link frame with the code "SECRET12", and its line with the code and
// checksum masked.
Bytes linkFrame() {
    Bytes link{0xA5, 0x02};
    for (char c : std::string("$VELMOR$SECRET12")) link.push_back(static_cast<uint8_t>(c));
    link.push_back(0xBA);
    return link;
}
const std::string kMaskedLink = "-> PLink A5 02 24 56 45 4C 4D 4F 52 24 ** ** ** ** ** ** ** ** ** (19 bytes)";

// Feeds (direction, bytes) runs and returns what the trace printed, without
// the time stamps.
std::vector<std::string> traced(const std::vector<std::pair<int, Bytes>>& runs) {
    std::FILE* out = std::tmpfile();
    {
        scanlink::WireTrace trace(out);
        for (const auto& [direction, bytes] : runs) trace.onBytes(direction, bytes);
        trace.flush();
    }
    std::rewind(out);
    std::vector<std::string> lines;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string text(line);
        text = text.substr(text.find(']') + 2);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(text);
    }
    std::fclose(out);
    return lines;
}

TEST(WireTrace, RepliesAreReassembledFromSingleBytesAndStrayBytesCounted) {
    const auto lines = traced({
        {0, {0xA5, 0x05}},
        {1, {0x00}},
        {1, {0x13}},
        {1, {0xA5}},
        {1, {0x85}},
        {1, {0x01, 0x02, 0x03, 0x04, 0xF6}},
        {0, {0xA5, 0x16, 'Q', '5', '8', '0', 'T', ' ', ' ', ' ', 'D', 'A', 'T', 0x85}},
        {1, {0xA5, 0xFF, 0x89}},
        {2, {0xA5, 0x93}},
        {0, {0xA5, 0x7E}},
        {1, {0xA5}},  // cut short
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "-> GetRTC A5 05 (2 bytes)",
                         "<- 2 stray byte(s) dropped",
                         "<- GetRTC reply A5 85 01 02 03 04 F6 (7 bytes)",
                         "-> Read_File A5 16 51 35 38 30 54 20 20 20 44 41 54 85 (14 bytes)",
                         "<- error reply 0x89 A5 FF 89 (3 bytes)",
                         "xx 2 byte(s) discarded from the input",
                         "-> Echo A5 7E (2 bytes)",
                         "<- ? A5 (1 bytes) incomplete",
                     }));
}

TEST(WireTrace, TheLinkFramesCodeAndChecksumAreMaskedAndLongFramesShortened) {
    Bytes link{0xA5, 0x02};
    for (char c : std::string("$VELMOR$SECRET12")) link.push_back(static_cast<uint8_t>(c));
    link.push_back(0x5C);
    EXPECT_EQ(scanlink::WireTrace::describe(true, link, 0),
              "PLink A5 02 24 56 45 4C 4D 4F 52 24 ** ** ** ** ** ** ** ** ** (19 bytes)");

    Bytes block(263, 0x11);
    block[0] = 0xA5;
    block[1] = 0x97;
    EXPECT_EQ(scanlink::WireTrace::describe(false, block, 0x17),
              "ReadData reply A5 97 11 11 11 11 11 11 11 11 11 11 11 11 11 11 .. 11 11 11 11 (263 bytes)");
}

// A port may take a frame in several writes, each of which the hook reports
// as a run of its own: the code is masked by its place in the frame, however
// the frame was cut.
TEST(WireTrace, TheLinkCodeIsMaskedHoweverTheFrameIsSplitIntoWrites) {
    const Bytes link = linkFrame();
    const std::vector<std::vector<size_t>> splits = {
        {19}, {1, 18}, {2, 17}, {10, 9}, {11, 8}, {12, 7}, {17, 2}, {18, 1}, {3, 5, 4, 7},
        std::vector<size_t>(19, 1),
    };
    for (const auto& split : splits) {
        SCOPED_TRACE(testing::PrintToString(split));
        std::vector<std::pair<int, Bytes>> runs;
        size_t at = 0;
        for (size_t n : split) {
            runs.push_back({0, Bytes(link.begin() + static_cast<std::ptrdiff_t>(at),
                                     link.begin() + static_cast<std::ptrdiff_t>(at + n))});
            at += n;
        }
        runs.push_back({1, {0xA5, 0x82}});
        EXPECT_EQ(traced(runs), (std::vector<std::string>{kMaskedLink, "<- PLink reply A5 82 (2 bytes)"}));
    }

    // A frame cut short (the write failed) is shown as far as it went, still
    // masked; bytes sent outside any frame are counted, not shown.
    EXPECT_EQ(traced({{0, Bytes(link.begin(), link.begin() + 9)},
                      {0, Bytes(link.begin() + 9, link.begin() + 14)},
                      {2, {}},
                      {0, Bytes(link.begin() + 10, link.end())},
                      {0, {0xA5, 0x7E}}}),
              (std::vector<std::string>{
                  "-> PLink A5 02 24 56 45 4C 4D 4F 52 24 ** ** ** ** (14 bytes) incomplete",
                  "-> 9 byte(s) sent outside a frame (not shown)",
                  "-> Echo A5 7E (2 bytes)",
              }));
}

// The link's trace hook, as a host installs it (with the exports' calling
// convention), handing every byte to a WireTrace.
void SCAN_CALL toTrace(void* context, int32_t direction, const uint8_t* bytes, uint32_t count) {
    static_cast<scanlink::WireTrace*>(context)->onBytes(direction, std::span(bytes, count));
}

// The same through the link library's own send on a port that takes one byte
// per write: the trace never shows the code.
TEST(WireTrace, ALinkThroughAPortThatWritesOneByteAtATimeShowsNoCode) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        scanlink::WireTrace trace(out);
        wirelane::testing::FakeLink link;
        link.openPort();
        link.port.writeChunk = 1;
        link.port.arrive({0xA5, 0x82}, 5);
        wirelane::setTraceHook(link.state, toTrace, &trace);
        EXPECT_TRUE(wirelane::pLink(link.state, "SECRET12"));
        ASSERT_EQ(link.port.sent.size(), 19u);
        EXPECT_EQ(std::string(link.port.sent.begin() + 10, link.port.sent.begin() + 18), "SECRET12");
        trace.flush();
    }
    std::rewind(out);
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const std::string l(line);
        text += l.substr(l.find(']') + 2);
    }
    std::fclose(out);
    EXPECT_EQ(text, kMaskedLink + "\n<- PLink reply A5 82 (2 bytes)\n");
}

}  // namespace
