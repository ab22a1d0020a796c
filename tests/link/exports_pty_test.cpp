// Wirelane's exports, driven as a host drives them, against a scripted
// device on a pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pty_peer.hpp"
#include "wirelane.h"

namespace wirelane::testing {
namespace {

// Drives the exported functions through a pseudo-terminal, with a peer that answers from a script.
// SetUp names the port without opening it; PLink or OpenPort opens it, and a test then issues
// calls in the order of its script. peer.finish() ends a script and returns what the peer
// received, which is compared with frames built here. The checksum is computed locally, so these
// frames do not rely on the library's own arithmetic. The exports take no handle: port, time-out,
// error and trace hook are shared by successive calls.
uint8_t sum8(const uint8_t* p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
    return s;
}

// Appends the negated sum of the bytes after the header, so payload and checksum together add up
// to 0 modulo 256. For 61 62 63 the sum is 0x126, the low byte 0x26 and the checksum 0xDA.
Bytes withChecksum(Bytes frame) {
    frame.push_back(static_cast<uint8_t>(-sum8(frame.data() + 2, frame.size() - 2)));
    return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const char kCode[] = "Q580LINK";
// Spells out the same eight characters as kCode, so the two must change together. Two header
// bytes, sixteen characters and a checksum give the 19 bytes that the scripts use for the link
// step.
const Bytes kLinkFrame = withChecksum(concat({{0xA5, 0x02}, {'$', 'V', 'E', 'L', 'M', 'O', 'R', '$'},
                                              {'Q', '5', '8', '0', 'L', 'I', 'N', 'K'}}));

class ExportsOverPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ready());
        const std::u16string path = peer.devicePath16();
        SetPort(TextCreate(path.c_str(), -1), 115200, 8, 0, 0);
        SetTimeOut(1000);  // generous: a loaded machine may hold the peer back
    }
    // Port and hook outlive a single test, so both are cleared here; otherwise the next one would
    // start with an open port or a hook whose context is gone.
    void TearDown() override {
        ClosePort();
        SetTraceHook(nullptr, nullptr);
        peer.finish();
    }
    PtyPeer peer;
};

TEST_F(ExportsOverPty, ASessionSendsExactlyTheSpecifiedFrames) {
    Bytes block(256);
    // Multiplying by 7 modulo 256 gives each byte value exactly once, so a shifted or truncated
    // block cannot compare equal.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    const Bytes readReply = withChecksum(concat({{0xA5, 0x97, 0x02, 0x00, 0x00, 0x00}, block}));
    // The steps follow the order of the calls below, and the first number of each is the length of
    // the request it answers. Adding or moving a call means changing the script and the expected
    // list as well.
    peer.play({
        {19, {0xA5, 0x82}},
        {2, {0xA5, 0xFE}},
        {14, {0xA5, 0x93}},
        {22, {0xA5, 0x94}},
        {263, {0xA5, 0x95}},
        {14, withChecksum({0xA5, 0x96, 0x00, 0x01, 0x00, 0x00})},
        {3, readReply},
        {2, withChecksum({0xA5, 0x85, 0x01, 0x02, 0x03, 0x04})},
        {7, {0xA5, 0x86}},
        {2, {0xA5, 0x00}},
    });

    ASSERT_TRUE(PLink(kCode));
    EXPECT_EQ(GetError(), 0);
    EXPECT_TRUE(Echo());
    EXPECT_TRUE(Delete_File("DATA    ", "TXT"));
    EXPECT_TRUE(Write_File("DATA    ", "TXT", 0x00080000, 0x100));
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_TRUE(WriteData(0, ten, 10));
    uint32_t size = 0;
    EXPECT_TRUE(Read_File("DATA    ", "TXT", &size));
    EXPECT_EQ(size, 0x100u);
    // Must be zero for ReadData to send its three-byte request; the reply then replaces it with
    // block number 2.
    uint32_t cell = 0;
    uint8_t buffer[256] = {};
    EXPECT_TRUE(ReadData(&cell, buffer, 256));
    EXPECT_EQ(cell, 2u);
    EXPECT_EQ(Bytes(buffer, buffer + 256), block);
    // The reply is kept without its two header bytes, so the four-byte block number comes first
    // and the data starts at offset 4. Check it before another command can reuse the buffer.
    EXPECT_EQ(std::memcmp(GetTxBuffer() + 4, block.data(), 256), 0);  // the reply stays readable
    uint32_t clock = 0;
    EXPECT_TRUE(GetRTC(&clock));
    EXPECT_EQ(clock, 0x04030201u);
    EXPECT_TRUE(SetRTC(0x5F5E0F00));
    EXPECT_TRUE(OffLink());
    EXPECT_EQ(GetError(), 0);
    EXPECT_FALSE(TxData(ten, 1));  // OffLink closed the port

    const Bytes received = peer.finish();
    Bytes writeData = {0xA5, 0x15, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Sixteen bytes grow to 262, which leaves 246 zeros behind the ten data bytes. Those add up to
    // 55, or 0x37, so the checksum appended next is 0xC9.
    writeData.resize(262, 0);
    writeData = withChecksum({writeData.begin(), writeData.end()});
    const Bytes expected = concat({
        kLinkFrame,
        {0xA5, 0x7E},
        {0xA5, 0x13, 0x44, 0x41, 0x54, 0x41, 0x20, 0x20, 0x20, 0x20, 0x54, 0x58, 0x54, 0x66},
        withChecksum({0xA5, 0x14, 'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', 'T', 'X', 'T', 0, 0, 8, 0, 0, 1, 0, 0}),
        writeData,
        withChecksum({0xA5, 0x16, 'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', 'T', 'X', 'T'}),
        {0xA5, 0x17, 0x00},
        {0xA5, 0x05},
        withChecksum({0xA5, 0x06, 0x00, 0x0F, 0x5E, 0x5F}),
        {0xA5, 0x03},
    });
    // Comparing the whole stream also catches bytes sent between or after the frames, which checks
    // of single frames would miss.
    EXPECT_EQ(received, expected);
}

TEST_F(ExportsOverPty, RepliesWithStrayBytesOrInPiecesAreAccepted) {
    // The first reply has two bytes ahead of 0xA5, which the receiver must skip to find the frame.
    peer.play({
        {19, {0x00, 0x13, 0xA5, 0x82}, 20},
        {14, withChecksum({0xA5, 0x96, 0x34, 0x12, 0x00, 0x00}), 0, 3, 60},
    });
    ASSERT_TRUE(PLink(kCode));
    uint32_t size = 0;
    EXPECT_TRUE(Read_File("PROG    ", "BIN", &size));
    EXPECT_EQ(size, 0x1234u);
    EXPECT_EQ(GetError(), 0);
}

TEST_F(ExportsOverPty, DeviceErrorsAndBadRepliesReachGetError) {
    // The link is refused with a device code: the port is closed.
    peer.play({{19, {0xA5, 0xFF, 0x83}}});
    EXPECT_FALSE(PLink(kCode));
    EXPECT_EQ(GetError(), 0x83);
    const uint8_t byte = 0;
    // With the port still open this send could succeed; its failure shows that the refused link
    // closed it.
    EXPECT_FALSE(TxData(&byte, 1));
    peer.finish();

    // A corrupt payload, then silence, then the wrong opcode.
    peer.play({
        {19, {0xA5, 0x82}},
        {14, {0xA5, 0x96, 0x34, 0x12, 0x00, 0x00, 0x00}},
        {14, {}},
        {14, {0xA5, 0x94}},
    });
    // Links again from a closed port, since PLink does its own open.
    ASSERT_TRUE(PLink(kCode));
    uint32_t size = 77;
    EXPECT_FALSE(Read_File("PROG    ", "BIN", &size));
    // The payload 34 12 00 00 needs the checksum 0xBA but carries 0x00. A bad checksum gives the
    // same error 5 as the silence below, so GetError cannot tell the two apart.
    EXPECT_EQ(GetError(), 5);
    // Shortened only for the step without a reply, which has to run into the time-out, and then
    // restored so that the last reply has time to arrive.
    SetTimeOut(50);
    EXPECT_FALSE(Delete_File("PROG    ", "BIN"));
    EXPECT_EQ(GetError(), 5);
    SetTimeOut(1000);
    EXPECT_FALSE(Delete_File("PROG    ", "BIN"));
    // A reply with 0x94 where 0x93 is due counts as a wrong answer, error 1, and not as silence.
    EXPECT_EQ(GetError(), 1);
    EXPECT_EQ(size, 77u);
    EXPECT_TRUE(peer.scriptDone());
}

TEST_F(ExportsOverPty, AHostCanDriveItsOwnFramesAndDiscardLeftovers) {
    std::vector<std::pair<int32_t, Bytes>> trace;
    // The hook is a plain function pointer, so the lambda captures nothing and reaches the vector
    // through the context argument.
    SetTraceHook(
        [](void* context, int32_t direction, const uint8_t* bytes, uint32_t count) {
            static_cast<std::vector<std::pair<int32_t, Bytes>>*>(context)->emplace_back(direction,
                                                                                      Bytes(bytes, bytes + count));
        },
        &trace);
    // The reply carries three bytes more than asked for.
    peer.play({{6, {0xA5, 0xC4, 0x61, 0x62, 0x63, 0xDA, 0xEE, 0xEF, 0xF0}}});
    ASSERT_TRUE(OpenPort());
    const uint8_t abc[] = {'a', 'b', 'c'};
    // Loads 'a' as the first parameter and 'bc' as the second. GetPacket then takes 1 and 2 bytes
    // of them, so the frame is 2 + 1 + 2 + 1 = 6 bytes long.
    SetReadValue(abc, 1, abc + 1, 2);
    uint32_t length = 0;
    GetPacket(0x44, &length, 1, 2, 1);
    ASSERT_EQ(length, 6u);
    ASSERT_TRUE(TxData(GetTxBuffer(), length));
    // Takes six of the nine reply bytes and must leave EE EF F0 unread for ClearRxData.
    ASSERT_TRUE(ReadPacket(0xC4, 6));
    EXPECT_EQ(Bytes(GetTxBuffer(), GetTxBuffer() + 4), (Bytes{0x61, 0x62, 0x63, 0xDA}));
    // The surplus bytes may reach the terminal late, so discarding is retried up to 50 times with
    // 2 ms pauses. trace.back() needs an entry to look at, which the send above has already made.
    for (int i = 0; i < 50 && trace.back().first != TRACE_DISCARDED; ++i) {
        ClearRxData();
        if (trace.back().first != TRACE_DISCARDED) usleep(2000);
    }
    EXPECT_EQ(peer.finish(), (Bytes{0xA5, 0x44, 0x61, 0x62, 0x63, 0xDA}));

    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), (std::pair<int32_t, Bytes>{TRACE_SENT, {0xA5, 0x44, 0x61, 0x62, 0x63, 0xDA}}));
    EXPECT_EQ(trace.back(), (std::pair<int32_t, Bytes>{TRACE_DISCARDED, {0xEE, 0xEF, 0xF0}}));
    Bytes received;
    // One reply may be traced in several pieces, depending on how the reads fall, so the pieces
    // are joined before comparing.
    for (const auto& [direction, bytes] : trace)
        if (direction == TRACE_RECEIVED) received.insert(received.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(received, (Bytes{0xA5, 0xC4, 0x61, 0x62, 0x63, 0xDA}));
}

TEST_F(ExportsOverPty, NullArgumentsAndNoPortAreRefusedQuietly) {
    ClosePort();
    // Keep a known error in the cell, then show that nothing below moves it.
    peer.play({{19, {0xA5, 0xFF, 0x8D}}});
    EXPECT_FALSE(PLink(kCode));
    ASSERT_EQ(GetError(), 0x8D);
    uint32_t clock = 5;
    EXPECT_FALSE(GetRTC(&clock));
    EXPECT_FALSE(SetRTC(1));
    EXPECT_FALSE(Echo());
    EXPECT_FALSE(Delete_File("A       ", "BIN"));
    Resend();
    ResetSystem();
    EXPECT_FALSE(RxData(nullptr, 1));
    EXPECT_EQ(GetError(), 0x8D);
    EXPECT_EQ(clock, 5u);
    SetPort(nullptr, 9600, 8, 0, 0);
    EXPECT_FALSE(OpenPort());
    // A null length pointer must be tolerated; the call returns nothing, so getting past it is the
    // check.
    GetPacket(0x10, nullptr, 0, 0, 0);
    // OffLink succeeds without a port and resets the error to 0, so it has to come after the
    // checks that rely on 0x8D.
    EXPECT_TRUE(OffLink());
    EXPECT_EQ(GetError(), 0);
}

// GetPortSystemError keeps why the last open failed, and forgets it when an
// open succeeds; PLink's own open counts like OpenPort's.
TEST_F(ExportsOverPty, TheSystemErrorOfAFailedOpenIsKept) {
    auto setPort = [](const std::string& name) {
        const std::u16string wide(name.begin(), name.end());
        SetPort(TextCreate(wide.c_str(), -1), 115200, 8, 0, 0);
    };
    ASSERT_TRUE(OpenPort());
    EXPECT_EQ(GetPortSystemError(), 0);

    // Another holder of the port (an exclusive lock, as a second Wirelane
    // takes it) makes the open fail with "would block".
    ClosePort();
    const int other = ::open(peer.devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(OpenPort());
    EXPECT_EQ(GetPortSystemError(), EWOULDBLOCK);
    EXPECT_FALSE(PLink(kCode));
    EXPECT_EQ(GetError(), 2);
    EXPECT_EQ(GetPortSystemError(), EWOULDBLOCK);
    ::close(other);

    const struct {
        const char* name;
        int error;
    } missing[] = {{"/dev/no-such-port", ENOENT}, {"COM0", ENOENT}, {"/dev/null/port", ENOTDIR}};
    for (const auto& c : missing) {
        setPort(c.name);
        EXPECT_FALSE(OpenPort()) << c.name;
        EXPECT_EQ(GetPortSystemError(), c.error) << c.name;
    }
    // An empty name is refused before any open: the last reason stays.
    SetPort(nullptr, 115200, 8, 0, 0);
    EXPECT_FALSE(OpenPort());
    EXPECT_EQ(GetPortSystemError(), ENOTDIR);

    // A setting the driver did not keep (a pseudo-terminal keeps 8 data bits
    // without parity) fails the open with EINVAL; the port stays open.
    SetPort(TextCreate(peer.devicePath16().c_str(), -1), 115200, 7, 2, 0);
    EXPECT_FALSE(OpenPort());
    EXPECT_EQ(GetPortSystemError(), EINVAL);
    ClosePort();

    setPort(peer.devicePath());
    EXPECT_TRUE(OpenPort());
    EXPECT_EQ(GetPortSystemError(), 0);
}

}  // namespace
}  // namespace wirelane::testing
