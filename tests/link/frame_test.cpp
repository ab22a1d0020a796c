// The frame layer on a scripted port: checksum, request building, reply
// reading and the link commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_port.hpp"

namespace wirelane::testing {
namespace {

Bytes frameBytes(const LinkState& s, size_t count) { return Bytes(s.frame, s.frame + count); }

TEST(Checksum, IsTheTwosComplementOfThePayloadSum) {
    const uint8_t abc[] = {0x61, 0x62, 0x63};
    EXPECT_EQ(checksum(abc, 3), 0xDA);
    EXPECT_EQ(checksum(abc, 0), 0x00);
    // The sum 0x61 + 0x62 + 0x63 is 0x126, and its low byte 0x26 negated gives 0xDA. With that
    // byte appended the sum becomes 0x200, whose low byte is zero, so a receiver can run the same
    // function over payload and check byte together and compare with 0.
    const uint8_t checked[] = {0x61, 0x62, 0x63, 0xDA};
    EXPECT_EQ(checksum(checked, 4), 0x00);
}

TEST(CommandTable, RequestLengthsMatchTheFieldsEachCommandSends) {
    // Payload bytes each command puts in its request.
    const std::pair<Command, uint32_t> payloads[] = {
        {Command::Link, 16},      {Command::Unlink, 0},    {Command::GetClock, 0},  {Command::SetClock, 4},
        {Command::DeleteFile, 11}, {Command::WriteFile, 19}, {Command::WriteData, 260}, {Command::ReadFile, 11},
        {Command::ReadData, 0},   {Command::DeleteBlock, 4}, {Command::Echo, 0},     {Command::ResetSystem, 0},
        {Command::Resend, 0}};
    for (const auto& [command, payload] : payloads) {
        const CommandInfo& c = info(command);
        // The 2 stands for the start byte 0xA5 and the opcode, and a checksummed command adds one
        // byte: Link gives 2 + 16 + 1 = 19. ReadData has no payload but is still checksummed, so
        // its request is 3 bytes long.
        EXPECT_EQ(c.requestLength, 2 + payload + (c.checksummed ? 1 : 0)) << int(c.opcode);
        // A zero reply opcode marks a command that awaits no reply. DeleteBlock breaks the rule of
        // setting the top bit: 0x21 | 0x80 would be 0xA1, but the table holds 0x96, the same reply
        // opcode as ReadFile.
        if (c.replyOpcode != 0 && command != Command::DeleteBlock) {
            EXPECT_EQ(c.replyOpcode, c.opcode | 0x80);
        }
    }
}

TEST(CommandTable, OpcodesAndRepliesAreTheDevicesOwn) {
    // The reply that the link checks; OffLink reads the device's 0x83 and
    // two bytes unchecked, ResetSystem and Resend await nothing.
    const struct {
        Command command;
        uint8_t opcode;
        uint16_t requestLength;
        uint8_t reply;
        // Counts the start byte and opcode, as the length given to readPacket does, so 7 means
        // five bytes after those two, the last one the check byte.
        uint16_t replyLength;
        bool checked;
    } rows[] = {
        {Command::Link, 0x02, 19, 0x82, 2, true},         {Command::Unlink, 0x03, 2, 0x83, 2, false},
        {Command::GetClock, 0x05, 2, 0x85, 7, true},      {Command::SetClock, 0x06, 7, 0x86, 2, true},
        {Command::DeleteFile, 0x13, 14, 0x93, 2, true},   {Command::WriteFile, 0x14, 22, 0x94, 2, true},
        {Command::WriteData, 0x15, 263, 0x95, 2, true},   {Command::ReadFile, 0x16, 14, 0x96, 7, true},
        {Command::ReadData, 0x17, 3, 0x97, 263, true},    {Command::DeleteBlock, 0x21, 7, 0x96, 2, true},
        {Command::Echo, 0x7E, 2, 0xFE, 2, true},          {Command::ResetSystem, 0xF0, 2, 0x00, 0, false},
        {Command::Resend, 0xF7, 2, 0x00, 0, false},
    };
    for (const auto& r : rows) {
        const CommandInfo& c = info(r.command);
        EXPECT_EQ(c.opcode, r.opcode);
        EXPECT_EQ(c.requestLength, r.requestLength) << int(r.opcode);
        EXPECT_EQ(c.replyOpcode, r.reply) << int(r.opcode);
        EXPECT_EQ(c.replyLength, r.replyLength) << int(r.opcode);
        EXPECT_EQ(c.replyChecked, r.checked) << int(r.opcode);
    }
    EXPECT_EQ(kLinkSignature, "$VELMOR$");
}

TEST(GetPacket, BuildsFromBothParameterBuffers) {
    FakeLink link;
    const uint8_t a[] = {0x61, 0x62};
    const uint8_t b[] = {0x63, 0x10, 0x20};
    // Three bytes go into group B but the call below asks for one, so only 0x63 joins the frame
    // and the checksum: the counts given to getPacket decide, not those of setReadValue.
    setReadValue(link.state, a, 2, b, 3);
    uint32_t length = 0;
    ASSERT_TRUE(getPacket(link.state, 0x44, &length, 2, 1, true));
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(frameBytes(link.state, 6), (Bytes{0xA5, 0x44, 0x61, 0x62, 0x63, 0xDA}));

    ASSERT_TRUE(getPacket(link.state, 0x45, &length, 0, 0, false));
    EXPECT_EQ(length, 2u);
    ASSERT_TRUE(getPacket(link.state, 0x46, &length, 0, 0, true));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(frameBytes(link.state, 3), (Bytes{0xA5, 0x46, 0x00}));
    EXPECT_TRUE(link.port.sent.empty());
}

TEST(GetPacket, RefusesFramesBeyondTheBuffers) {
    // Two limits apply: 256 bytes for each group and 512 for the whole frame. 255 + 255 + 2 is
    // exactly 512 and passes; a check byte makes it 513 and it is refused. 257 + 0 would fit the
    // frame but not its parameter buffer.
    struct Case {
        uint32_t countA, countB;
        bool withChecksum, ok;
    } cases[] = {
        {256, 254, false, true}, {255, 255, false, true},  {255, 255, true, false},
        {256, 256, false, false}, {257, 0, false, false}, {0, 257, false, false},
    };
    for (const auto& c : cases) {
        FakeLink link;
        uint32_t length = 77;
        EXPECT_EQ(getPacket(link.state, 0x10, &length, c.countA, c.countB, c.withChecksum), c.ok)
            << c.countA << "+" << c.countB;
        if (!c.ok) {
            EXPECT_EQ(length, 77u);
        }
    }
    FakeLink link;
    EXPECT_FALSE(getPacket(link.state, 0x10, nullptr, 0, 0, false));
    EXPECT_EQ(link.state.frame[0], 0);
}

// A group is skipped when its pointer is null or its count is 0, independently of the other group.
// Bytes beyond a shorter copy keep their old values, which is why paramA reads 9, 2, 3 after one
// byte is written over 1, 2, 3.
TEST(SetReadValue, SkipsEmptyGroupsAndRefusesOversizedOnes) {
    FakeLink link;
    const uint8_t a[] = {1, 2, 3};
    const uint8_t b[] = {4, 5};
    setReadValue(link.state, a, 3, b, 2);
    const uint8_t x[] = {9, 9, 9};
    setReadValue(link.state, nullptr, 3, x, 0);  // both groups skipped
    setReadValue(link.state, x, 1, nullptr, 2);  // only A
    EXPECT_EQ(Bytes(link.state.paramA, link.state.paramA + 3), (Bytes{9, 2, 3}));
    EXPECT_EQ(Bytes(link.state.paramB, link.state.paramB + 2), (Bytes{4, 5}));

    const Bytes big(300, 0x77);
    setReadValue(link.state, x, 3, big.data(), 257);  // refused as a whole
    EXPECT_EQ(link.state.paramA[0], 9);
    // This is the telling check: paramA[0] was already 9, but copying group A before refusing
    // group B would have put a 9 here too.
    EXPECT_EQ(link.state.paramA[1], 2);
    EXPECT_EQ(link.state.paramB[0], 4);
    setReadValue(link.state, big.data(), 256, big.data(), 256);
    EXPECT_EQ(link.state.paramA[255], 0x77);
    EXPECT_EQ(link.state.paramB[255], 0x77);
}

// ---- ReadPacket -----------------------------------------------------------

struct ReplyCase {
    const char* name;
    Bytes reply;
    uint32_t opcode;
    // Full reply length including start byte and opcode; 2 to 514 is accepted. Outside that range
    // the call fails before reading, so both reply bytes stay queued.
    uint32_t length;
    bool ok;
    // 0 on success, 1 for an unexpected opcode or an error reply without its code, 5 for a reply
    // that is missing, cut short or fails its checksum and for a refused length. An 0xFF reply
    // that carries a code sets that code itself, such as 0x83.
    int32_t error;
    size_t unread;  // bytes of the reply left in the input queue
};

TEST(ReadPacket, ChecksRepliesAndSetsTheLastError) {
    const ReplyCase cases[] = {
        {"two-byte reply", {0xA5, 0x82}, 0x82, 2, true, 0, 0},
        {"stray bytes before the start byte", {0x00, 0x13, 0xA5, 0x82}, 0x82, 2, true, 0, 0},
        {"only the low byte of the opcode counts", {0xA5, 0x82}, 0x1282, 2, true, 0, 0},
        {"error reply: only its code byte is read", {0xA5, 0xFF, 0x83, 0x44}, 0x82, 2, false, 0x83, 1},
        {"error reply without its code", {0xA5, 0xFF}, 0x82, 2, false, 1, 0},
        {"another opcode: nothing more is read", {0xA5, 0x93, 0x11, 0x22}, 0x82, 2, false, 1, 2},
        {"good payload", {0xA5, 0x96, 0x10, 0x20, 0x30, 0x40, 0x60}, 0x96, 7, true, 0, 0},
        {"one wrong byte", {0xA5, 0x96, 0x10, 0x21, 0x30, 0x40, 0x60}, 0x96, 7, false, 5, 0},
        {"cut short", {0xA5, 0x96, 0x10, 0x20}, 0x96, 7, false, 5, 0},
        {"no start byte", {0x00, 0x01}, 0x82, 2, false, 5, 0},
        {"nothing at all", {}, 0x82, 2, false, 5, 0},
        {"length 1 refused", {0xA5, 0x82}, 0x82, 1, false, 5, 2},
        {"length 515 refused", {0xA5, 0x82}, 0x82, 515, false, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.openPort();
        setTimeOut(link.state, 10);
        link.state.linkError = 42;
        link.port.arriveNow(c.reply);
        // The payload check sums the data with its check byte: 0x10 + 0x20 + 0x30 + 0x40 + 0x60 is
        // 0x100, low byte 0. With 0x21 in place of 0x20 it is 0x101, and the reply is refused
        // after being read in full.
        EXPECT_EQ(readPacket(link.state, c.opcode, c.length), c.ok);
        EXPECT_EQ(link.state.linkError, c.error);
        EXPECT_EQ(link.port.incoming.size(), c.unread);
    }
}

TEST(ReadPacket, LeavesThePayloadAtTheStartOfTheFrameBuffer) {
    FakeLink link;
    link.openPort();
    link.port.arriveNow({0xA5, 0x96, 0x10, 0x20, 0x30, 0x40, 0x60});
    ASSERT_TRUE(readPacket(link.state, 0x96, 7));
    EXPECT_EQ(frameBytes(link.state, 5), (Bytes{0x10, 0x20, 0x30, 0x40, 0x60}));

    // The longest reply fills the whole frame buffer.
    Bytes longest = {0xA5, 0x99};
    // 511 data bytes and one check byte make 512, the size of the frame buffer; the start byte and
    // opcode, which are not kept there, bring the reply to 514.
    for (int i = 0; i < 511; ++i) longest.push_back(static_cast<uint8_t>(i));
    longest.push_back(checksum(longest.data() + 2, 511));
    link.port.arriveNow(longest);
    ASSERT_TRUE(readPacket(link.state, 0x99, 514));
    EXPECT_EQ(link.state.frame[510], static_cast<uint8_t>(510));
    EXPECT_EQ(link.state.frame[511], longest.back());
}

TEST(ReadPacket, BoundsTheHuntForTheStartByte) {
    // The limit itself is still tolerated: kMaxDroppedBytes junk bytes may precede the start byte,
    // but one more ends the hunt although a good reply follows.
    for (const uint32_t junk : {kMaxDroppedBytes, kMaxDroppedBytes + 1}) {
        FakeLink link;
        link.openPort();
        Bytes reply(junk, 0x5A);
        reply.insert(reply.end(), {0xA5, 0x82});
        link.port.arriveNow(reply);
        EXPECT_EQ(readPacket(link.state, 0x82, 2), junk == kMaxDroppedBytes) << junk;
    }
}

// Junk that arrives just within the time-out would keep each one-byte receive
// alive: the hunt as a whole still ends after twice the time-out, and a
// start byte that comes within that bound is found.
TEST(ReadPacket, EndsTheHuntAfterTwiceTheTimeOutWhateverTheJunk) {
    struct Case {
        const char* name;
        uint32_t timeout;
        uint64_t junkEvery;   // ms between junk bytes
        uint64_t startAt;     // the reply's start byte (0: never)
        bool ok;
        uint64_t endsBy;      // ms after the call
    } cases[] = {
        {"slow junk, no reply", 50, 49, 0, false, 100},
        {"slow junk, reply within 2T", 50, 49, 99, true, 100},
        {"slow junk, reply after 2T", 50, 49, 101, false, 100},
        {"junk every ms, long time-out", 2000, 1, 0, false, 4001},
        {"time-out 0 takes waiting junk and reply", 0, 0, 0, true, 0},
    };
    // With a time-out of 50 the hunt may last 100 ms. Junk at 49 and 98 keeps the one-byte
    // receives going, so a start byte at 99 is still found and one at 101 is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.openPort();
        setTimeOut(link.state, c.timeout);
        const uint64_t t0 = link.clock.elapsed;
        // An interval of 0 means that all input is waiting at once; in the loop below it would
        // never advance the time.
        if (c.junkEvery == 0) {
            link.port.arriveNow({0x00, 0x13, 0xA5, 0x82});
        } else {
            // When no reply is due, junk runs to 10000 ms, well past the longest bound of about
            // 4000, so the line does not fall silent first. Otherwise it stops before startAt,
            // which keeps junk from landing between the start byte and the opcode.
            for (uint64_t at = c.junkEvery; at < 10000 && (c.startAt == 0 || at < c.startAt); at += c.junkEvery)
                link.port.arrive({0x5A}, t0 + at);
            if (c.startAt != 0) link.port.arrive({0xA5, 0x82}, t0 + c.startAt);
        }
        EXPECT_EQ(readPacket(link.state, 0x82, 2), c.ok);
        EXPECT_LE(link.clock.elapsed - t0, c.endsBy);
    }
}

// ---- link commands ---------------------------------------------------------

const char kCode[] = "K410LINK";

// The frame expected from pLink: signature and code make 16 payload bytes, and the checksum covers
// those but not the two header bytes. Exactly 8 characters of code are read, with no terminator
// looked for.
Bytes linkFrame(const char* code) {
    Bytes f = {0xA5, 0x02, '$', 'V', 'E', 'L', 'M', 'O', 'R', '$'};
    f.insert(f.end(), code, code + 8);
    f.push_back(checksum(f.data() + 2, 16));
    return f;
}

TEST(PLink, OpensThePortSendsTheLinkFrameAndKeepsThePortOnSuccess) {
    FakeLink link;
    setPort(link.state, u"COM1", {115200, 8, 0, 0});
    link.port.arriveNow({0xA5, 0x82});
    ASSERT_TRUE(pLink(link.state, kCode));
    EXPECT_EQ(link.port.sent, linkFrame(kCode));
    EXPECT_EQ(link.port.sent.size(), 19u);
    EXPECT_EQ(link.state.linkError, 0);
    EXPECT_TRUE(link.port.isOpen());
    EXPECT_EQ(std::memcmp(link.state.paramA, "$VELMOR$", 8), 0);
    EXPECT_EQ(std::memcmp(link.state.paramB, kCode, 8), 0);
}

TEST(PLink, UsesAnOpenPortAndClosesItOnEveryFailure) {
    struct Case {
        const char* name;
        Bytes reply;
        const char* failing;
        // A failed send gives 3; the other values are the ones readPacket gives for such replies,
        // 0x83 being the device's own code.
        int32_t error;
    } cases[] = {
        {"error reply", {0xA5, 0xFF, 0x83}, nullptr, 0x83},
        {"wrong opcode", {0xA5, 0x93}, nullptr, 1},
        {"no reply", {}, nullptr, 5},
        {"send fails", {}, "write", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLink link;
        link.openPort();
        link.port.arriveNow(c.reply);
        if (c.failing != nullptr) link.port.failOn(c.failing);
        EXPECT_FALSE(pLink(link.state, kCode));
        EXPECT_EQ(link.state.linkError, c.error);
        EXPECT_FALSE(link.port.isOpen());
        EXPECT_EQ(link.port.calls, std::vector<std::string>{"close"});  // never reopened
    }
}

TEST(PLink, OpenFailuresAndANullCode) {
    FakeLink link;
    EXPECT_FALSE(pLink(link.state, kCode));  // no name: the port cannot be opened
    EXPECT_EQ(link.state.linkError, 2);

    setPort(link.state, u"COM1", {115200, 8, 0, 0});
    // The port is already open when this step fails, and openPort leaves it so; pLink has to close
    // it.
    link.port.failOn("setTimeouts");  // opened, then a setting refused
    EXPECT_FALSE(pLink(link.state, kCode));
    EXPECT_EQ(link.state.linkError, 2);
    EXPECT_FALSE(link.port.isOpen());
    EXPECT_TRUE(link.port.sent.empty());

    // With the open working again, the null code is the only cause left; it gives 3, the same
    // error as a failed send.
    link.port.failing.clear();
    EXPECT_FALSE(pLink(link.state, nullptr));
    EXPECT_EQ(link.state.linkError, 3);
    EXPECT_FALSE(link.port.isOpen());
    EXPECT_TRUE(link.port.sent.empty());
}

TEST(OffLink, SendsTheUnlinkFrameReadsTwoBytesAndCloses) {
    FakeLink link;
    link.state.linkError = 5;
    EXPECT_TRUE(offLink(link.state));  // no port
    EXPECT_EQ(link.state.linkError, 0);
    EXPECT_TRUE(link.port.sent.empty());

    link.openPort();
    link.state.linkError = 5;
    // Not a valid reply to Unlink: the first two bytes are consumed without a look at start byte
    // or opcode, and the third stays queued.
    link.port.arriveNow({0x12, 0x34, 0x56});
    EXPECT_TRUE(offLink(link.state));
    EXPECT_EQ(link.port.sent, (Bytes{0xA5, 0x03}));
    EXPECT_EQ(link.port.incoming.size(), 1u);  // exactly two bytes read
    EXPECT_EQ(link.state.linkError, 0);
    EXPECT_FALSE(link.port.isOpen());

    // A send that fails changes nothing of that: error 0, port closed.
    link.openPort();
    link.state.linkError = 5;
    link.port.failOn("write");
    EXPECT_TRUE(offLink(link.state));
    EXPECT_EQ(link.state.linkError, 0);
    EXPECT_FALSE(link.port.isOpen());
}

TEST(Echo, AnswersTheEchoFrame) {
    FakeLink link;
    link.state.linkError = 0x85;
    // Without a port the call fails and leaves the last error alone, unlike offLink, which
    // succeeds and clears it.
    EXPECT_FALSE(echo(link.state));
    EXPECT_EQ(link.state.linkError, 0x85);

    link.openPort();
    link.port.arriveNow({0xA5, 0xFE});
    EXPECT_TRUE(echo(link.state));
    EXPECT_EQ(link.port.sent, (Bytes{0xA5, 0x7E}));
    EXPECT_EQ(link.state.linkError, 0);

    EXPECT_FALSE(echo(link.state));  // no answer
    EXPECT_EQ(link.state.linkError, 5);
    // A failed send gives error 4 here, where pLink gives 3 and offLink reports none.
    link.port.failOn("write");
    EXPECT_FALSE(echo(link.state));
    EXPECT_EQ(link.state.linkError, 4);
}

TEST(ResendAndResetSystem, SendTwoBytesAndAwaitNothing) {
    FakeLink link;
    link.state.linkError = 3;
    resend(link.state);
    resetSystem(link.state);
    EXPECT_EQ(link.state.linkError, 3);
    EXPECT_TRUE(link.port.sent.empty());

    link.openPort();
    link.port.failOn("write");
    resend(link.state);  // a failed send is not reported
    EXPECT_EQ(link.state.linkError, 0);
    link.port.failing.clear();
    resend(link.state);
    resetSystem(link.state);
    EXPECT_EQ(link.port.sent, (Bytes{0xA5, 0xF7, 0xA5, 0xF0}));
    // No query for waiting input shows that neither call tried to read a reply.
    EXPECT_EQ(link.port.waitingQueries, 0);
}

}  // namespace
}  // namespace wirelane::testing
