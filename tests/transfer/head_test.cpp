// File heads: the bytes each model builds, the acceptance rule, and the
// read of the device program's head.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_link.hpp"
#include "trans.hpp"

using fake::FakeLink;
using Calls = std::vector<std::string>;
using ferrix::HeadBytes;

namespace {

// Steps three characters at a time, two hex digits and a separator, so "92 00 " gives 0x92 and
// 0x00. The separator after the last pair is optional.
std::vector<uint8_t> bytes(const std::string& hexBytes) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hexBytes.size(); i += 3) out.push_back(static_cast<uint8_t>(std::stoi(hexBytes.substr(i, 2), nullptr, 16)));
    return out;
}

// Lays out 8 fixed bytes, the model padded with spaces to 31, a zero at offset 39 and the tail
// from offset 40. A tail of 24 bytes completes the 64.
std::vector<uint8_t> expectedHead(const std::string& model, const std::string& tail) {
    std::vector<uint8_t> h = {0x55, 0xAA, 'V', 'e', 'l', 'm', 'o', 'r'};
    std::string text = model;
    text.resize(31, ' ');
    h.insert(h.end(), text.begin(), text.end());
    h.push_back(0);
    const std::vector<uint8_t> t = bytes(tail);
    h.insert(h.end(), t.begin(), t.end());
    return h;
}

const std::vector<uint8_t> kQ580Head = expectedHead(
    "Q580U", "92 00 00 00 01 00 01 00 15 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
const std::vector<uint8_t> kK410Head = expectedHead(
    "K410-Kernel", "80 00 00 00 01 00 07 00 4B 00 45 00 52 00 4E 00 45 00 4C 00 20 00 00 00 ");

// Filling the buffer with 0xEE first makes any byte the library leaves unset show up in the
// comparison. ObUpdateHead is given no buffer, so ObSetHead has to supply one before it, and the
// buffer has to outlive both calls.
std::vector<uint8_t> headOf(const char16_t* model, int32_t index) {
    TransObject* o = GetTransObj(fake::text(model));
    std::vector<uint8_t> head(64, 0xEE);
    EXPECT_TRUE(ObSetHead(o, index, head.data()));
    EXPECT_TRUE(ObUpdateHead(o, index, 7));
    ReleaseObj(o);
    return head;
}

TEST(Heads, BuiltHeadsAreExact) {
    // Checks the expected heads themselves first, so a miscounted tail is reported as such and not
    // as a wrong head from the library.
    ASSERT_EQ(kQ580Head.size(), 64u);
    ASSERT_EQ(kK410Head.size(), 64u);
    // The index has no influence for this model: the rows of the file table and numbers outside it
    // all give the same head.
    for (int32_t index : {0, 2, 4, 5, -1, 1000}) EXPECT_EQ(headOf(u"Q580", index), kQ580Head) << index;
    EXPECT_EQ(headOf(u"K410", 0), kK410Head);
    // An index that names no K410 row still gives the complete kernel head.
    EXPECT_EQ(headOf(u"K410", 1), kK410Head);
    EXPECT_EQ(headOf(u"K410", -1), kK410Head);
}

// Calls AcceptHead directly on the object behind the exported handle, so no link is needed. The
// device head is the K410 one although the object is a Q580, which shows that the heads are
// compared with each other and not with the model. obj must stay declared before trans, which is
// initialised from it.
class Accept : public ::testing::Test {
protected:
    Accept() : obj(GetTransObj(fake::text(u"Q580"))), trans(reinterpret_cast<ferrix::VelmorTrans*>(obj)) {
        std::memcpy(device.data(), kK410Head.data(), 64);
    }
    ~Accept() override { ReleaseObj(obj); }
    TransObject* obj;
    ferrix::VelmorTrans* trans;
    HeadBytes device{};
};

TEST_F(Accept, ProgramComparesMatchCodeOnly) {
    HeadBytes pc = device;
    // Changes bytes on both sides of the match code at 48 to 55 but none inside it; XOR with a
    // nonzero value is sure to alter each one.
    for (size_t i : {0u, 2u, 8u, 40u, 44u, 46u, 56u, 58u, 60u, 63u}) pc[i] ^= 0x5A;
    const HeadBytes before = pc;
    EXPECT_TRUE(trans->AcceptHead(trans->files()[0], pc, device));
    EXPECT_EQ(pc, before);  // nothing written

    // One flipped bit in any of the eight match bytes is enough for a refusal.
    for (size_t i = 48; i < 56; ++i) {
        HeadBytes other = device;
        other[i] ^= 1;
        EXPECT_FALSE(trans->AcceptHead(trans->files()[0], other, device)) << i;
    }
    HeadBytes q580;
    std::memcpy(q580.data(), kQ580Head.data(), 64);
    EXPECT_FALSE(trans->AcceptHead(trans->files()[0], q580, device));
    // With the ex-type flag any program head goes, bad marker included.
    ObSetExType(obj, 1);
    q580[0] = 0;
    EXPECT_TRUE(trans->AcceptHead(trans->files()[0], q580, device));
}

TEST_F(Accept, DataFileTakesDeviceHeadWithItsType) {
    for (bool exType : {false, true}) {
        ObSetExType(obj, exType);
        for (size_t row = 1; row < 5; ++row) {
            // Rows 1 to 4 are the data files. Whatever the PC head held, it is replaced by the
            // device's, except for byte 40: row 1 gets 0x93 there where the device has 0x80. The
            // ex-type flag makes no difference.
            HeadBytes pc;
            pc.fill(0x33);
            EXPECT_TRUE(trans->AcceptHead(trans->files()[row], pc, device));
            for (size_t i = 0; i < 64; ++i)
                EXPECT_EQ(pc[i], i == 40 ? trans->files()[row].headType : device[i]) << row << ":" << i;
        }
    }
}

// The destructor body releases the object before the members go, so the FakeLink is still active
// at that moment. The 0xEE fill tells bytes that were really written from untouched ones.
class DeviceHead : public ::testing::Test {
protected:
    DeviceHead() : obj(GetTransObj(fake::text(u"Q580"))), trans(reinterpret_cast<ferrix::VelmorTrans*>(obj)) {
        const LinkFunctionTable t = FakeLink::table();
        OnSetFunction(obj, &t);
        head.fill(0xEE);
    }
    ~DeviceHead() override { ReleaseObj(obj); }
    FakeLink link;
    TransObject* obj;
    ferrix::VelmorTrans* trans;
    HeadBytes head{};
};

TEST_F(DeviceHead, ReadsFirst64Bytes) {
    link.files["Q580    .EXE"] = fake::programFile("Q580", {1, 2, 3, 4}, 4096);
    EXPECT_EQ(trans->ReadDeviceHead(trans->files()[0], head), ferrix::HeadRead::ok);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), link.files["Q580    .EXE"].begin()));
    // The short timeout covers opening the file and the longer one the read. Only 64 bytes of the
    // first block are requested, though the file has 4096.
    EXPECT_EQ(link.calls, (Calls{"SetTimeOut(100)", "Read_File(Q580    ,EXE)", "SetTimeOut(2000)", "ReadData(0,64)",
                                 "AfterRead"}));
}

TEST_F(DeviceHead, ShortDeviceFileGivesWhatTheDeviceSends) {
    link.files["Q580    .EXE"] = {1, 2, 3};
    EXPECT_EQ(trans->ReadDeviceHead(trans->files()[0], head), ferrix::HeadRead::ok);
    EXPECT_EQ(head[0], 1);
    EXPECT_EQ(head[2], 3);
    EXPECT_EQ(head[3], 0);
}

TEST_F(DeviceHead, Failures) {
    // No such file: 1, no AfterRead.
    EXPECT_EQ(trans->ReadDeviceHead(trans->files()[0], head), ferrix::HeadRead::noFile);
    // The head has been cleared from 0xEE to zeros, so a failed read leaves no stale bytes for the
    // caller.
    EXPECT_EQ(head, HeadBytes{});
    EXPECT_EQ(link.calls, (Calls{"SetTimeOut(100)", "Read_File(Q580    ,EXE)", "GetError"}));

    link.calls.clear();
    // Occurrence 2, because the missing file above used up the first Read_File call. The scripted
    // 5 is reported before the file is looked up, and unlike 137 it leads to failed and to a
    // closing AfterRead.
    link.failOn("Read_File", 2, 5);
    head.fill(0xEE);
    EXPECT_EQ(trans->ReadDeviceHead(trans->files()[0], head), ferrix::HeadRead::failed);
    EXPECT_EQ(head, HeadBytes{});
    EXPECT_EQ(link.calls, (Calls{"SetTimeOut(100)", "Read_File(Q580    ,EXE)", "GetError", "AfterRead"}));

    link.calls.clear();
    link.files["Q580    .EXE"] = fake::programFile("Q580", {1, 2, 3, 4}, 256);
    // Still occurrence 1, since neither attempt above got as far as ReadData. A failed block is
    // followed by AfterRead without a call to GetError.
    link.failOn("ReadData", 1, 0x88);
    head.fill(0xEE);
    EXPECT_EQ(trans->ReadDeviceHead(trans->files()[0], head), ferrix::HeadRead::failed);
    EXPECT_EQ(head, HeadBytes{});
    EXPECT_EQ(link.calls, (Calls{"SetTimeOut(100)", "Read_File(Q580    ,EXE)", "SetTimeOut(2000)", "ReadData(0,64)",
                                 "AfterRead"}));
}

}  // namespace
