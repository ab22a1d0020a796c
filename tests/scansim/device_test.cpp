// The emulator's protocol handling, without a terminal: frames in, replies
// out; and what it sees of the terminal's settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "scansim/device.hpp"
#include "scansim/faults.hpp"
#include "scansim/pty_server.hpp"
#include "e2e_support.hpp"

namespace {

namespace m = scan::models;
using Bytes = std::vector<uint8_t>;
using e2e::TempDir;

// A request frame: start byte, opcode, payload and (when there is a payload
// or `withChecksum`) its checksum.
Bytes frame(uint8_t opcode, const Bytes& payload = {}, bool withChecksum = true) {
    Bytes f{m::kStart, opcode};
    f.insert(f.end(), payload.begin(), payload.end());
    // A request without payload is just two bytes, except ReadData, which still ends in the
    // checksum of an empty payload. `withChecksum` therefore matters for ReadData alone: a frame
    // with payload gets its checksum whatever the flag says.
    if (!payload.empty() || (withChecksum && opcode == m::OpReadData)) f.push_back(m::checksum(payload));
    return f;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes le32(uint32_t v) {
    Bytes b(4);
    m::putLe32(b.data(), v);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Name and extension go on the line without a dot and with the padding kept, as in "NOSUCH  TXT":
// eight characters, then three.
Bytes nameExt(const m::FileRow& row) { return cat({text(row.name), text(row.ext)}); }

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { makeDevice("Q580"); }

    void makeDevice(const char* model) {
        // The old device was built on the old store, so it has to go first. The new store opens
        // the same folder, so files written earlier in a test stay there.
        device_.reset();
        store_ = std::make_unique<scansim::FileStore>(dir_.path());
        device_ = std::make_unique<scansim::Device>(*m::findModel(model), m::findModel(model)->linkCode, *store_);
        // The device reads `nowMs_` through this callback, so a test moves time on by changing the
        // member and never has to sleep.
        device_->setTimeSource([this] { return nowMs_; });
    }

    // Sends one request and returns the reply bytes (empty when none).
    Bytes send(const Bytes& request) {
        // The callback fills this local by reference while `feed` runs, so the result is complete
        // when `feed` returns. Only `replyLength` bytes of the exchange's buffer belong to the
        // reply. If one request led to several exchanges, the last would win.
        Bytes reply;
        device_->feed(request, [&](const scansim::Exchange& ex) {
            reply.assign(ex.reply.begin(), ex.reply.begin() + ex.replyLength);
        });
        return reply;
    }

    Bytes link() {
        // The code comes from the current device's model, so this also links after `makeDevice`
        // has switched models.
        return send(frame(m::OpLink, cat({text(m::kLinkSignature), text(device_->model().linkCode)})));
    }

    // Writes a whole region block by block; returns the last block's reply.
    Bytes writeRegion(const m::FileRow& row, const Bytes& region) {
        // WriteFile announces the row first; blocks sent without it are refused. Its payload is
        // name, extension, address and size, the last two as four little-endian bytes each.
        EXPECT_EQ(send(frame(m::OpWriteFile, cat({nameExt(row), le32(row.address), le32(row.regionSize)}))),
                  (Bytes{0xA5, 0x94}));
        Bytes last;
        for (uint32_t pos = 0; pos < row.regionSize; pos += 256) {
            // Each payload is the block's offset in the region followed by 256 bytes. The slice
            // needs a region at least `regionSize` long and a size that is a multiple of 256, or
            // it would run past the end.
            last = send(frame(m::OpWriteData, cat({le32(pos), Bytes(region.begin() + pos, region.begin() + pos + 256)})));
            // The last block is left to the caller, because its reply also tells how the body
            // checksum came out: 0x95 when it holds, error 0x88 when it doesn't.
            if (pos + 256 < row.regionSize) {
                EXPECT_EQ(last, (Bytes{0xA5, 0x95})) << "block at " << pos;
            }
        }
        return last;
    }

    // A region whose head carries a body checksum that holds.
    static Bytes validRegion(const m::FileRow& row, uint8_t salt) {
        Bytes region(row.regionSize);
        for (size_t i = 0; i < region.size(); ++i) region[i] = static_cast<uint8_t>(i * 7 + salt);
        // The word at offset 60 is the negated sum of everything from offset 64 on, so the two add
        // up to zero modulo 2^32. It lies outside the summed part, so storing it doesn't change
        // the sum. A test that wants a bad body must change a byte at 64 or later after this step.
        m::putLe32(region.data() + 60, 0u - m::wordSum(std::span(region).subspan(64)));
        return region;
    }

    // An error reply is three bytes: the start byte, 0xFF where a good reply has its code, and the
    // error code. No checksum follows.
    static Bytes err(uint8_t code) { return {0xA5, 0xFF, code}; }

    // Members are destroyed in reverse order, so the folder outlives the store and the store
    // outlives the device. Keep this order.
    TempDir dir_;
    int64_t nowMs_ = 1'000'000;
    std::unique_ptr<scansim::FileStore> store_;
    std::unique_ptr<scansim::Device> device_;
};

TEST_F(DeviceTest, BeforeTheLinkOnlyLinkEchoAndResetAreServed) {
    const auto& row = m::kQ580Files[1];
    const struct {
        const char* what;
        Bytes request;
    } cases[] = {
        {"GetRTC", frame(m::OpGetClock)},
        {"SetRTC", frame(m::OpSetClock, le32(5))},
        {"Delete_File", frame(m::OpDeleteFile, nameExt(row))},
        {"Read_File", frame(m::OpReadFile, nameExt(row))},
        {"ReadData", frame(m::OpReadData)},
        {"OffLink", frame(m::OpUnlink)},
        {"Resend", frame(m::OpResend)},
    };
    // No row links the device, so all of them meet the same unlinked state and can share one
    // device.
    for (const auto& c : cases) EXPECT_EQ(send(c.request), err(0x82)) << c.what;
    EXPECT_EQ(send(frame(m::OpEcho)), (Bytes{0xA5, 0xFE}));
    EXPECT_EQ(send(frame(m::OpReset)), Bytes{});
    EXPECT_FALSE(device_->linked());
}

TEST_F(DeviceTest, LinkNeedsTheSignatureAndThisModelsCode) {
    const struct {
        const char* what;
        Bytes payload;
        Bytes reply;
    } cases[] = {
        {"other model's code", cat({text(m::kLinkSignature), text(m::findModel("K410")->linkCode)}), err(0x83)},
        {"wrong signature", cat({text("$VELMOR!"), text(m::findModel("Q580")->linkCode)}), err(0x83)},
        {"own code", cat({text(m::kLinkSignature), text(m::findModel("Q580")->linkCode)}), Bytes{0xA5, 0x82}},
    };
    // The rows share one device and the accepted one comes last, so the link checked after the
    // loop can only come from it.
    for (const auto& c : cases) EXPECT_EQ(send(frame(m::OpLink, c.payload)), c.reply) << c.what;
    EXPECT_TRUE(device_->linked());
    // A frame whose checksum fails is refused, whatever it carries.
    Bytes bad = frame(m::OpLink, cases[2].payload);
    // The payload is the one just accepted and one checksum bit is flipped, so the checksum alone
    // explains the refusal. Its code, 0x88, also differs from the 0x83 of a wrong signature or
    // link code.
    bad.back() ^= 1;
    EXPECT_EQ(send(bad), err(0x88));
}

TEST_F(DeviceTest, StrayBytesBeforeARequestAreSkippedAndACutRequestIsForgotten) {
    EXPECT_EQ(send(cat({Bytes{0x00, 0x13, 0x42}, frame(m::OpEcho)})), (Bytes{0xA5, 0xFE}));
    // Half a link frame, then the line goes quiet.
    const Bytes linkFrame = frame(m::OpLink, cat({text(m::kLinkSignature), text(device_->model().linkCode)}));
    // Seven bytes are the start byte, the opcode and five bytes of the signature: too few to
    // answer, so the device waits for the rest.
    EXPECT_EQ(send(Bytes(linkFrame.begin(), linkFrame.begin() + 7)), Bytes{});
    EXPECT_TRUE(device_->midFrame());
    // Without this the device would still be inside the cut request when the whole frame arrives.
    device_->dropPartialFrame();
    EXPECT_EQ(send(linkFrame), (Bytes{0xA5, 0x82}));
}

TEST_F(DeviceTest, WriteFileMustNameARowWithItsExactAddressAndSize) {
    link();
    const auto& row = m::kQ580Files[2];
    const struct {
        const char* what;
        Bytes payload;
    } refused[] = {
        {"unknown name", cat({text("Q580X   DAT"), le32(row.address), le32(row.regionSize)})},
        {"address off by 256", cat({nameExt(row), le32(row.address + 256), le32(row.regionSize)})},
        {"smaller size", cat({nameExt(row), le32(row.address), le32(row.regionSize - 256)})},
        {"another row's address", cat({nameExt(row), le32(m::kQ580Files[3].address), le32(row.regionSize)})},
    };
    // Each row spoils one field and keeps the others right, so a match on only some of them would
    // show. The good request afterwards proves that refusals leave the device ready.
    for (const auto& c : refused) EXPECT_EQ(send(frame(m::OpWriteFile, c.payload)), err(0x8C)) << c.what;
    EXPECT_EQ(send(frame(m::OpWriteFile, cat({nameExt(row), le32(row.address), le32(row.regionSize)}))),
              (Bytes{0xA5, 0x94}));
}

TEST_F(DeviceTest, BlocksMustComeInOrder) {
    link();
    const auto& row = m::kQ580Files[1];
    const Bytes block(256, 0x11);
    // No file announced yet.
    EXPECT_EQ(send(frame(m::OpWriteData, cat({le32(0), block}))), err(0x8D));
    send(frame(m::OpWriteFile, cat({nameExt(row), le32(row.address), le32(row.regionSize)})));
    // A refused block doesn't move the expected position. After the announcement the device wants
    // offset 0, so 256 is refused and 0 taken; then a repeated 0 is refused and 256 is taken.
    EXPECT_EQ(send(frame(m::OpWriteData, cat({le32(256), block}))), err(0x8D));
    EXPECT_EQ(send(frame(m::OpWriteData, cat({le32(0), block}))), (Bytes{0xA5, 0x95}));
    EXPECT_EQ(send(frame(m::OpWriteData, cat({le32(0), block}))), err(0x8D));
    EXPECT_EQ(send(frame(m::OpWriteData, cat({le32(256), block}))), (Bytes{0xA5, 0x95}));
}

TEST_F(DeviceTest, AWrittenFileIsStoredWhenItsBodyChecksumHoldsAndServedBackInNumberedBlocks) {
    link();
    const auto& row = m::kQ580Files[3];
    const Bytes region = validRegion(row, 3);
    EXPECT_EQ(writeRegion(row, region), (Bytes{0xA5, 0x95}));

    // One host file, no temporary left behind.
    std::ifstream stored(dir_.path() / "Q580B.DAT", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(stored), {}), region);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Q580B.DAT.partial"));

    // The reply is seven bytes: start byte, code, four bytes of size and the checksum of those
    // four.
    EXPECT_EQ(send(frame(m::OpReadFile, nameExt(row))), cat({Bytes{0xA5, 0x96}, le32(row.regionSize),
                                                              Bytes{m::checksum(le32(row.regionSize))}}));
    // ReadData carries no offset. The device keeps the position itself, so successive requests
    // must return blocks 0, 1, 2 and so on.
    for (uint32_t block = 0; block < row.regionSize / 256; ++block) {
        const Bytes reply = send(frame(m::OpReadData));
        // 2 bytes of header, 4 of block number, 256 of data and 1 of checksum make 263. This is an
        // ASSERT because the lines below index into the reply.
        ASSERT_EQ(reply.size(), 263u);
        // A good reply's code is the request's opcode with the top bit set: ReadData 0x17 gives
        // 0x97, WriteData 0x15 gives 0x95.
        EXPECT_EQ(reply[1], 0x97);
        EXPECT_EQ(m::getLe32(reply.data() + 2), block);
        EXPECT_TRUE(std::equal(reply.begin() + 6, reply.begin() + 262, region.begin() + block * 256));
        // The checksum covers block number and data, 260 bytes from index 2, but not the start
        // byte or the code.
        EXPECT_EQ(m::checksum(std::span(reply).subspan(2, 260)), reply[262]);
    }
    // Past the end there is nothing more to read.
    EXPECT_EQ(send(frame(m::OpReadData)), err(0x8D));
}

TEST_F(DeviceTest, ABodyChecksumThatFailsIsRefusedAtTheLastBlockAndNothingIsStored) {
    link();
    const auto& row = m::kQ580Files[1];
    Bytes region = validRegion(row, 9);
    // Byte 1000 is in the body, beyond the 64-byte head, and is changed after the checksum word
    // was computed. It travels in the block at 768, and `writeRegion` expects every block before
    // the last to be accepted.
    region[1000] ^= 0x40;
    EXPECT_EQ(writeRegion(row, region), err(0x88));
    EXPECT_FALSE(store_->exists(row));
    EXPECT_EQ(send(frame(m::OpReadFile, nameExt(row))), err(0x89));
}

TEST_F(DeviceTest, AShortStoredFileIsServedZeroFilled) {
    link();
    const auto& row = m::kQ580Files[4];
    // Saving straight to the store goes around the protocol, which takes only whole regions with a
    // valid checksum.
    ASSERT_TRUE(store_->save(row, Bytes(300, 0xEE)));
    EXPECT_EQ(m::getLe32(send(frame(m::OpReadFile, nameExt(row))).data() + 2), 300u);
    send(frame(m::OpReadData));
    const Bytes second = send(frame(m::OpReadData));
    ASSERT_EQ(second.size(), 263u);
    EXPECT_EQ(m::getLe32(second.data() + 2), 1u);
    EXPECT_TRUE(std::all_of(second.begin() + 6, second.begin() + 6 + 44, [](uint8_t b) { return b == 0xEE; }));
    // 300 bytes are one full block and 44 bytes more, so block 1 holds 44 stored bytes and 212
    // zeros. The announced size stays 300, which tells the host where the padding starts.
    EXPECT_TRUE(std::all_of(second.begin() + 6 + 44, second.begin() + 262, [](uint8_t b) { return b == 0; }));
}

TEST_F(DeviceTest, DeleteOfAMissingFileSucceedsAndDeleteRemovesAStoredOne) {
    link();
    const auto& row = m::kQ580Files[2];
    EXPECT_EQ(send(frame(m::OpDeleteFile, nameExt(row))), (Bytes{0xA5, 0x93}));
    EXPECT_EQ(send(frame(m::OpDeleteFile, text("NOSUCH  TXT"))), (Bytes{0xA5, 0x93}));
    ASSERT_TRUE(store_->save(row, Bytes(2048, 1)));
    EXPECT_EQ(send(frame(m::OpDeleteFile, nameExt(row))), (Bytes{0xA5, 0x93}));
    // The reply is 0x93 whether or not a file was there, so only the store can show that it was
    // removed.
    EXPECT_FALSE(store_->exists(row));
}

TEST_F(DeviceTest, TheClockIsSetReadAndRunsOnInSeconds) {
    link();
    EXPECT_EQ(send(frame(m::OpSetClock, le32(0xFFFFFFFE))), (Bytes{0xA5, 0x86}));
    Bytes reply = send(frame(m::OpGetClock));
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(m::getLe32(reply.data() + 2), 0xFFFFFFFEu);
    // 2500 ms count as two whole seconds, and 0xFFFFFFFE + 2 is 0 modulo 2^32.
    nowMs_ += 2500;  // wraps around like a 32-bit counter
    reply = send(frame(m::OpGetClock));
    EXPECT_EQ(m::getLe32(reply.data() + 2), 0u);
    EXPECT_EQ(m::checksum(std::span(reply).subspan(2, 4)), reply[6]);
}

TEST_F(DeviceTest, ResendRepeatsTheLastReplyAndResetDropsTheLink) {
    link();
    send(frame(m::OpSetClock, le32(1234)));
    const Bytes clock = send(frame(m::OpGetClock));
    EXPECT_EQ(send(frame(m::OpResend)), clock);
    EXPECT_EQ(send(frame(m::OpResend)), clock);
    EXPECT_EQ(send(frame(m::OpReset)), Bytes{});
    EXPECT_FALSE(device_->linked());
    EXPECT_EQ(send(frame(m::OpGetClock)), err(0x82));
}

TEST_F(DeviceTest, OffLinkIsAnsweredAndEndsTheLink) {
    link();
    EXPECT_EQ(send(frame(m::OpUnlink)), (Bytes{0xA5, 0x83}));
    EXPECT_FALSE(device_->linked());
    EXPECT_EQ(send(frame(m::OpGetClock)), err(0x82));
}

TEST_F(DeviceTest, UnknownOpcodesAreInvalid) {
    link();
    EXPECT_EQ(send(Bytes{0xA5, 0x44}), err(0x85));
    // The unknown opcode was answered after two bytes. The echo shows that the device isn't still
    // waiting for a payload.
    EXPECT_EQ(send(frame(m::OpEcho)), (Bytes{0xA5, 0xFE}));
}

TEST_F(DeviceTest, TheK410HasItsKernelRowOnly) {
    // This replaces the Q580 from `SetUp`. The new device starts unlinked, so it needs its own
    // link.
    makeDevice("K410");
    EXPECT_EQ(link(), (Bytes{0xA5, 0x82}));
    const auto& kernel = m::kK410Files[0];
    EXPECT_EQ(writeRegion(kernel, validRegion(kernel, 1)), (Bytes{0xA5, 0x95}));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "KERNEL.EXE"));
    const auto& q580 = m::kQ580Files[1];
    EXPECT_EQ(send(frame(m::OpWriteFile, cat({nameExt(q580), le32(q580.address), le32(q580.regionSize)}))),
              err(0x8C));
}

TEST_F(DeviceTest, AnErrorFaultReplacesTheReplyAndSkipsTheCommand) {
    link();
    // `#1` counts SetRTC requests only, so the link before it doesn't use the rule up. The second
    // SetRTC no longer matches and is carried out.
    device_->faults().add(*scansim::parseFaultRule("SetRTC#1:error=0x8E"));
    EXPECT_EQ(send(frame(m::OpSetClock, le32(77))), err(0x8E));
    EXPECT_EQ(send(frame(m::OpSetClock, le32(78))), (Bytes{0xA5, 0x86}));
    EXPECT_EQ(m::getLe32(send(frame(m::OpGetClock)).data() + 2), 78u);
}

TEST(FaultRules, ParseAsTheCommandLineWritesThem) {
    using scansim::FaultKind;
    const struct {
        const char* text;
        // -1 stands for a rule that isn't tied to an opcode.
        int opcode;
        // 0 stands for `*`, every occurrence. A rule without a number, such as "corrupt=2", gets
        // 1.
        uint32_t number;
        FaultKind kind;
        uint32_t value;
    } good[] = {
        {"5:drop", -1, 5, FaultKind::Drop, 0},
        {"WriteData#3:error=0x88", 0x15, 3, FaultKind::Error, 0x88},
        {"0x16#1:cut=4", 0x16, 1, FaultKind::Cut, 4},
        {"ReadData#*:delay=250", 0x17, 0, FaultKind::Delay, 250},
        {"corrupt=2", -1, 1, FaultKind::Corrupt, 2},
        {"2:hangup", -1, 2, FaultKind::HangUp, 0},
    };
    for (const auto& g : good) {
        std::string why;
        const auto rule = scansim::parseFaultRule(g.text, &why);
        ASSERT_TRUE(rule) << g.text << ": " << why;
        EXPECT_EQ(rule->opcode, g.opcode) << g.text;
        EXPECT_EQ(rule->number, g.number) << g.text;
        EXPECT_EQ(rule->kind, g.kind) << g.text;
        EXPECT_EQ(rule->value, g.value) << g.text;
    }
    const auto stray = scansim::parseFaultRule("Read_File#2:stray=0013a5");
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->bytes, (Bytes{0x00, 0x13, 0xA5}));

    // 0 marks `*` inside a rule, yet a written 0 is refused. 0x100 doesn't fit the one-byte error
    // code, and "abc" has an odd number of hex digits.
    for (const char* bad : {"0:drop", "Nothing#1:drop", "3:explode", "error", "1:error=0x100", "WriteData#0:drop",
                            "stray=abc", "hangup=3"}) {
        std::string why;
        EXPECT_FALSE(scansim::parseFaultRule(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(FaultRules, PickTheNumberedExchangeOrTheNthOfAnOpcode) {
    scansim::FaultPlan plan;
    plan.add(*scansim::parseFaultRule("4:drop"));
    plan.add(*scansim::parseFaultRule("ReadData#2:cut=3"));
    plan.add(*scansim::parseFaultRule("Echo#*:delay=1"));
    // The arguments are the exchange's number overall, its opcode and its count among exchanges of
    // that opcode. Here neither 4 nor the second ReadData is reached; the next two calls hit one
    // rule each.
    EXPECT_FALSE(plan.match(3, 0x17, 1));
    EXPECT_EQ(plan.match(4, 0x17, 1)->kind, scansim::FaultKind::Drop);
    EXPECT_EQ(plan.match(5, 0x17, 2)->kind, scansim::FaultKind::Cut);
    EXPECT_FALSE(plan.match(6, 0x17, 3));
    EXPECT_EQ(plan.match(7, 0x7E, 9)->kind, scansim::FaultKind::Delay);
    plan.clear();
    EXPECT_FALSE(plan.match(4, 0x17, 1));
}

}  // namespace

// The rate the host's end of the terminal is set to, as bytes come: what
// shows on the emulator's side which rate a host (or a virtual machine's
// serial device standing for it) really put on the line.
TEST(PtyServerLineRate, EachNewRateIsReportedWhenBytesArriveAtIt) {
    TempDir store;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> seen;
    scansim::PtyServer::Options options;
    options.store = store.path();
    // The callback uses the lock, the condition and the list by reference, so they are declared
    // before the server and outlive it.
    options.onLineRate = [&](uint32_t baud) {
        std::lock_guard guard(lock);
        seen.push_back(baud);
        changed.notify_all();
    };
    scansim::PtyServer server(options);
    server.start();
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    const int fd = ::open(server.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Setting the rate alone reports nothing; the byte written after it makes the server look.
    // `expected` is the total number of reports so far, not the number this call adds.
    auto sendAt = [&](speed_t speed, size_t expected) {
        termios tio{};
        ASSERT_EQ(::tcgetattr(fd, &tio), 0);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, speed);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
        const uint8_t noise = 0x00;  // no frame start: the device ignores it
        ASSERT_EQ(::write(fd, &noise, 1), 1);
        std::unique_lock guard(lock);
        // The predicate is tested before sleeping, so a report that came earlier isn't missed. A
        // timeout doesn't fail here; it shows in the final comparison of `seen`.
        changed.wait_for(guard, std::chrono::seconds(5), [&] { return seen.size() >= expected; });
    };
    sendAt(B9600, 1);
    sendAt(B57600, 2);
    sendAt(B57600, 2);  // the same rate again: nothing new
    sendAt(B230400, 3);
    // Let the last byte be read before looking: nothing more may come.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server is stopped before `seen` is read below without the lock.
    server.stop();
    ::close(fd);
    EXPECT_EQ(seen, (std::vector<uint32_t>{9600, 57600, 230400}));
    EXPECT_EQ(server.lineRate(), 230400u);
}
