// The device file and clock commands on a scripted port: exact request
// bytes, reply handling, out-cells and parameter buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "fake_port.hpp"

namespace wirelane::testing {
namespace {

// Runs the device file and clock commands against a FakeLink, whose port records written bytes and
// hands back queued ones on a clock that moves only when the port waits. A typical test queues the
// reply, calls the command, then compares the recorded request, the caller's cells, the parameter
// buffers and linkError. Because the reply is already waiting, a command must not read input away
// before it sends. Expected frames mostly use the library's own checksum, taken from the third
// byte on, so the hand-written 0x66 in the delete test serves as an independent anchor.
Bytes withChecksum(Bytes frame) {
    frame.push_back(checksum(frame.data() + 2, frame.size() - 2));
    return frame;
}

// Builds a 263-byte reply: two header bytes, four bytes of value with the low byte first, 256 data
// bytes and the checksum. The data counts up from fill and wraps at 256, so with fill 0x40 byte 99
// is 0xA3, and a copy that starts at the wrong offset shows.
Bytes readDataReply(uint32_t value, uint8_t fill) {
    Bytes r = {0xA5, 0x97, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    for (int i = 0; i < 256; ++i) r.push_back(static_cast<uint8_t>(fill + i));
    return withChecksum(r);
}

class Commands : public ::testing::Test {
protected:
    // The helper uses ASSERT inside a function of its own; googletest still skips the test body
    // when a fatal failure happened during SetUp.
    void SetUp() override { link.openPort(); }
    FakeLink link;
    // Both references alias members of link, so sent.clear() empties the port's own record before
    // the next request is checked.
    LinkState& s = link.state;
    Bytes& sent = link.port.sent;
};

TEST_F(Commands, DeleteFileSendsNameAndExtensionAsGiven) {
    link.port.arriveNow({0xA5, 0x93});
    EXPECT_TRUE(deleteFile(s, "DATA    ", "TXT"));
    // The last byte covers the eleven name bytes: they add up to 0x29A, the low byte is 0x9A, and
    // its negation is 0x66. The two header bytes stay out of the sum.
    EXPECT_EQ(sent, (Bytes{0xA5, 0x13, 0x44, 0x41, 0x54, 0x41, 0x20, 0x20, 0x20, 0x20, 0x54, 0x58, 0x54, 0x66}));
    // Eight name characters and three of extension lie back to back, without a dot or terminator
    // between them.
    EXPECT_EQ(std::memcmp(s.paramA, "DATA    TXT", 11), 0);
    EXPECT_EQ(s.linkError, 0);
}

TEST_F(Commands, WriteFileSendsAddressAndSizeLittleEndian) {
    link.port.arriveNow({0xA5, 0x94});
    EXPECT_TRUE(writeFile(s, "KERNEL  ", "EXE", 0x00120000, 0x0001E000));
    // The address 0x00120000 goes out as 00 00 12 00 and the size 0x0001E000 as 00 E0 01 00. With
    // header, name and checksum that makes 2 + 11 + 4 + 4 + 1 = 22 bytes.
    const Bytes expected = withChecksum({0xA5, 0x14, 'K', 'E', 'R', 'N', 'E', 'L', ' ', ' ', 'E', 'X', 'E', 0x00,
                                         0x00, 0x12, 0x00, 0x00, 0xE0, 0x01, 0x00});
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(sent.size(), 22u);
    // Offsets 13 to 20 of the frame are the address and size, which buffer B must hold in the same
    // order.
    EXPECT_EQ(Bytes(s.paramB, s.paramB + 8), Bytes(expected.begin() + 13, expected.begin() + 21));
}

TEST_F(Commands, WriteDataSendsAZeroFilledBlock) {
    // Buffer B holds junk from earlier: the block must still be zero-filled.
    std::memset(s.paramB, 0xCC, sizeof s.paramB);
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    link.port.arriveNow({0xA5, 0x95});
    EXPECT_TRUE(writeData(s, 0x00000300, data, 10));
    // The frame length does not depend on count: 2 header, 4 address, 256 data and 1 checksum
    // byte. This has to be an ASSERT, since the checks below index up to byte 262.
    ASSERT_EQ(sent.size(), 263u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 6), (Bytes{0xA5, 0x15, 0x00, 0x03, 0x00, 0x00}));
    EXPECT_EQ(Bytes(sent.begin() + 6, sent.begin() + 16), Bytes(data, data + 10));
    EXPECT_EQ(Bytes(sent.begin() + 16, sent.begin() + 262), Bytes(246, 0));
    // The sum runs over the address and the whole padded block, 4 + 256 = 260 bytes, not just the
    // ten bytes supplied.
    EXPECT_EQ(sent[262], checksum(sent.data() + 2, 260));
    EXPECT_EQ(s.paramB[10], 0);
    EXPECT_EQ(s.paramB[255], 0);
}

TEST_F(Commands, ReadFileStoresTheSizeOnlyAfterAGoodReply) {
    uint32_t size = 0xDEAD;
    // A reply with 0xFF in the opcode place carries a device error in its third byte, which ends
    // up in linkError unchanged.
    link.port.arriveNow({0xA5, 0xFF, 0x89});
    EXPECT_FALSE(readFile(s, "DATA    ", "TXT", &size));
    EXPECT_EQ(s.linkError, 0x89);
    EXPECT_EQ(size, 0xDEADu);
    EXPECT_EQ(sent, withChecksum({0xA5, 0x16, 'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}));

    // The payload 00 2C 01 00 reads low byte first as 0x00012C00.
    link.port.arriveNow(withChecksum({0xA5, 0x96, 0x00, 0x2C, 0x01, 0x00}));
    EXPECT_TRUE(readFile(s, "DATA    ", "TXT", &size));
    EXPECT_EQ(size, 0x00012C00u);
}

TEST_F(Commands, ReadDataRequestsOnlyTheFirstBlock) {
    // Zero in the block cell is what makes readData send a request. The reply then overwrites the
    // cell with its block number, so the following calls only listen.
    uint32_t block = 0;
    uint8_t buffer[256];
    std::memset(buffer, 0xEE, sizeof buffer);
    link.port.arriveNow(readDataReply(0x01020304, 0x40));
    EXPECT_TRUE(readData(s, &block, buffer, 100));
    EXPECT_EQ(sent, (Bytes{0xA5, 0x17, 0x00}));
    EXPECT_EQ(block, 0x01020304u);
    EXPECT_EQ(buffer[0], 0x40);
    EXPECT_EQ(buffer[99], 0x40 + 99);
    EXPECT_EQ(buffer[100], 0xEE);  // only count bytes copied

    // A non-zero block cell sends nothing and waits for the next block.
    sent.clear();
    link.port.arriveNow(readDataReply(7, 0));
    EXPECT_TRUE(readData(s, &block, buffer, 256));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(block, 7u);
    EXPECT_EQ(buffer[255], 255);

    // ... and fails when no 263-byte block with 0x97 arrives; cells untouched.
    link.port.arriveNow({0xA5, 0x95});
    EXPECT_FALSE(readData(s, &block, buffer, 256));
    EXPECT_EQ(s.linkError, 1);
    EXPECT_EQ(block, 7u);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(Commands, ReadDataIntoTheFrameBufferItself) {
    // A host may pass the frame buffer (GetTxBuffer) as the block buffer.
    uint32_t block = 0;
    // The exports test finds the block at offset 4 of this buffer after a read. Copying it to
    // offset 0 of the same buffer overlaps, so the copy must tolerate that; the loop below checks
    // all 256 bytes.
    link.port.arriveNow(readDataReply(9, 0x20));
    ASSERT_TRUE(readData(s, &block, s.frame, 256));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(s.frame[i], static_cast<uint8_t>(0x20 + i)) << i;
}

TEST_F(Commands, DeleteBlockIsAnsweredWithTheReadFileOpcode) {
    // The other commands here expect their request opcode plus 0x80, for example 0x13 and 0x93.
    // This one sends 0x21 but takes 0x96, and the 0xA1 that the pattern suggests is refused with
    // error 1.
    link.port.arriveNow({0xA5, 0x96});
    EXPECT_TRUE(deleteBlock(s, 0x11223344));
    EXPECT_EQ(sent, withChecksum({0xA5, 0x21, 0x44, 0x33, 0x22, 0x11}));
    link.port.arriveNow({0xA5, 0xA1});
    EXPECT_FALSE(deleteBlock(s, 1));
    EXPECT_EQ(s.linkError, 1);
}

TEST_F(Commands, ClockCommands) {
    uint32_t clock = 0;
    link.port.arriveNow(withChecksum({0xA5, 0x85, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_TRUE(getRtc(s, &clock));
    EXPECT_EQ(clock, 0x12345678u);
    EXPECT_EQ(sent, (Bytes{0xA5, 0x05}));

    sent.clear();
    link.port.arriveNow({0xA5, 0x86});
    EXPECT_TRUE(setRtc(s, 0xCAFEBABE));
    // The clock value is sent low byte first, so 0xCAFEBABE becomes BE BA FE CA, and the same four
    // bytes stay in buffer A.
    EXPECT_EQ(sent, withChecksum({0xA5, 0x06, 0xBE, 0xBA, 0xFE, 0xCA}));
    EXPECT_EQ(Bytes(s.paramA, s.paramA + 4), (Bytes{0xBE, 0xBA, 0xFE, 0xCA}));
}

TEST_F(Commands, ClockCommandsWithoutAPortKeepThePreviousError) {
    closePort(s);
    // A value that no step here would produce by itself, so finding it afterwards proves that
    // neither call wrote to linkError.
    s.linkError = 0x8A;
    uint32_t clock = 99;
    EXPECT_FALSE(getRtc(s, &clock));
    EXPECT_FALSE(setRtc(s, 1));
    EXPECT_EQ(s.linkError, 0x8A);
    EXPECT_EQ(clock, 99u);
}

// Every command, for the failure table.
struct Call {
    const char* name;
    std::function<bool(LinkState&)> run;
    bool setsSendError;  // the clock commands leave the previous error
};

std::vector<Call> allCommands() {
    // Static storage lets the lambdas use these without capturing them, and keeps them alive after
    // the function has returned. ReadData resets the shared cell first, because a non-zero value
    // would skip its send and so miss the write failure.
    static uint32_t cell;
    static uint8_t buffer[256];
    return {
        {"Delete_File", [](LinkState& st) { return deleteFile(st, "A       ", "BIN"); }, true},
        {"Write_File", [](LinkState& st) { return writeFile(st, "A       ", "BIN", 1, 2); }, true},
        {"WriteData", [](LinkState& st) { return writeData(st, 0, buffer, 256); }, true},
        {"Read_File", [](LinkState& st) { return readFile(st, "A       ", "BIN", &cell); }, true},
        {"ReadData", [](LinkState& st) { cell = 0; return readData(st, &cell, buffer, 256); }, true},
        {"DeleteBlock", [](LinkState& st) { return deleteBlock(st, 5); }, true},
        {"GetRTC", [](LinkState& st) { return getRtc(st, &cell); }, false},
        {"SetRTC", [](LinkState& st) { return setRtc(st, 5); }, false},
    };
}

TEST(CommandFailures, NoPortSendFailureAndSilence) {
    for (const auto& call : allCommands()) {
        SCOPED_TRACE(call.name);
        // A new link for each command keeps one command's error and leftover input from reaching
        // the next. Within one pass the steps build on each other, and linkError is set only once.
        FakeLink link;
        link.state.linkError = 0x8C;
        EXPECT_FALSE(call.run(link.state));  // no port
        EXPECT_EQ(link.state.linkError, 0x8C);
        EXPECT_TRUE(link.port.sent.empty());

        link.openPort();
        link.port.failOn("write");
        EXPECT_FALSE(call.run(link.state));
        // For the clock commands 0x8C has to survive both the opening of the port and the failed
        // write.
        EXPECT_EQ(link.state.linkError, call.setsSendError ? 4 : 0x8C);

        // Writes work again from here, so the next failure can only come from the missing reply.
        // Silence gives 5 for the clock commands too; only their send failure goes unreported.
        link.port.failing.clear();
        setTimeOut(link.state, 5);
        EXPECT_FALSE(call.run(link.state));  // no reply
        EXPECT_EQ(link.state.linkError, 5);

        link.port.arriveNow({0xA5, 0xFF, 0x8E});
        EXPECT_FALSE(call.run(link.state));
        EXPECT_EQ(link.state.linkError, 0x8E);
        EXPECT_TRUE(link.port.isOpen());  // commands never close the port
    }
}

// What each command leaves in the parameter buffers: its own fields at the
// start of A and B, everything behind them as it was.
TEST(CommandParameters, EachCommandLeavesItsFieldsInTheParameterBuffers) {
    static uint32_t cell;
    static uint8_t buffer[256];
    static const uint8_t three[3] = {7, 8, 9};
    // The expected buffer B after WriteData: three data bytes followed by 253 zeros, since the
    // padding is written there as well.
    Bytes block(256, 0);
    std::copy(three, three + 3, block.begin());
    const Bytes name = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', 'T', 'X', 'T'};
    struct Case {
        const char* name;
        std::function<bool(LinkState&)> run;
        Bytes reply;
        // An empty list means the command must leave that buffer alone from its first byte.
        Bytes a, b;  // expected at the start of each buffer
    } cases[] = {
        {"Delete_File", [](LinkState& st) { return deleteFile(st, "DATA    ", "TXT"); }, {0xA5, 0x93}, name, {}},
        {"Read_File", [](LinkState& st) { return readFile(st, "DATA    ", "TXT", &cell); },
         withChecksum({0xA5, 0x96, 1, 0, 0, 0}), name, {}},
        {"Write_File", [](LinkState& st) { return writeFile(st, "DATA    ", "TXT", 0x11223344, 0x55667788); },
         {0xA5, 0x94}, name, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {"WriteData", [](LinkState& st) { return writeData(st, 0x01020304, three, 3); }, {0xA5, 0x95},
         {0x04, 0x03, 0x02, 0x01}, block},
        {"ReadData", [](LinkState& st) { cell = 0; return readData(st, &cell, buffer, 256); },
         readDataReply(1, 0), {}, {}},
        {"DeleteBlock", [](LinkState& st) { return deleteBlock(st, 0x0A0B0C0D); }, {0xA5, 0x96},
         {0x0D, 0x0C, 0x0B, 0x0A}, {}},
        {"GetRTC", [](LinkState& st) { return getRtc(st, &cell); }, withChecksum({0xA5, 0x85, 1, 2, 3, 4}), {}, {}},
        {"SetRTC", [](LinkState& st) { return setRtc(st, 0xA1B2C3D4); }, {0xA5, 0x86}, {0xD4, 0xC3, 0xB2, 0xA1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.openPort();
        // The filler marks bytes a command did not write. None of the expected fields contains
        // 0xCC, so it cannot be mistaken for one.
        std::memset(link.state.paramA, 0xCC, kParamBufferSize);
        std::memset(link.state.paramB, 0xCC, kParamBufferSize);
        link.port.arriveNow(c.reply);
        ASSERT_TRUE(c.run(link.state));
        Bytes a = c.a, b = c.b;
        // One filler byte is added behind the expected fields, so a command that writes one byte
        // too many fails. It is left out when the fields fill the whole buffer, where the
        // comparison would otherwise read past the end.
        if (a.size() < kParamBufferSize) a.push_back(0xCC);
        if (b.size() < kParamBufferSize) b.push_back(0xCC);
        EXPECT_EQ(Bytes(link.state.paramA, link.state.paramA + a.size()), a);
        EXPECT_EQ(Bytes(link.state.paramB, link.state.paramB + b.size()), b);
    }
}

TEST_F(Commands, RefusesNullCellsAndOversizedCountsWithoutSending) {
    s.linkError = 0x81;
    // Longer than the limit, so a count of 257 is refused for its size and not for lack of data
    // behind the pointer.
    uint8_t big[300] = {};
    uint32_t cell = 0;
    EXPECT_FALSE(writeData(s, 0, big, 257));
    EXPECT_FALSE(writeData(s, 0, nullptr, 1));
    EXPECT_FALSE(readData(s, &cell, big, 257));
    EXPECT_FALSE(readData(s, nullptr, big, 1));
    EXPECT_FALSE(readData(s, &cell, nullptr, 1));
    EXPECT_FALSE(readFile(s, "A       ", "BIN", nullptr));
    EXPECT_FALSE(deleteFile(s, nullptr, "BIN"));
    EXPECT_FALSE(writeFile(s, "A       ", nullptr, 0, 0));
    EXPECT_FALSE(getRtc(s, nullptr));
    EXPECT_TRUE(sent.empty());
    // Refused arguments are reported by the return value alone; the earlier error stays readable.
    EXPECT_EQ(s.linkError, 0x81);
}

}  // namespace
}  // namespace wirelane::testing
