// Objects, profiles, port settings, the link operations and error messages,
// driven through the exports as a host drives them.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_link.hpp"
#include "link_codes.h"
#include "trans.hpp"

using fake::FakeLink;
using fake::text;
using Calls = std::vector<std::string>;

namespace {

ferrix::VelmorTrans* inside(TransObject* obj) { return reinterpret_cast<ferrix::VelmorTrans*>(obj); }

// Owns one transfer object for the length of a test. With install set to false the object stays
// without a function table, which is how the tests reach the state before a host has loaded its
// library. A refused model leaves p null, and then no table is installed.
struct Obj {
    explicit Obj(const char16_t* model, bool install = true) : p(GetTransObj(text(model))) {
        if (p != nullptr && install) {
            const LinkFunctionTable t = FakeLink::table();
            OnSetFunction(p, &t);
        }
    }
    ~Obj() { ReleaseObj(p); }
    TransObject* p;
};

// Objects created inside a test body are released before these members are destroyed, so the link
// and the recorder are still there for anything a release might call or report.
class Objects : public ::testing::Test {
protected:
    FakeLink link;
    fake::AlertRecorder alerts;
};

TEST_F(Objects, ModelNamesAreExact) {
    Obj k410(u"K410"), q580(u"Q580");
    ASSERT_NE(k410.p, nullptr);
    ASSERT_NE(q580.p, nullptr);
    // Both models are reached through the same base class, so the dynamic type is what shows which
    // one the name selected.
    EXPECT_EQ(dynamic_cast<ferrix::Q580Trans*>(inside(k410.p)), nullptr);
    EXPECT_NE(dynamic_cast<ferrix::Q580Trans*>(inside(q580.p)), nullptr);
    EXPECT_EQ(inside(k410.p)->code(), FERRIX_K410_LINK_CODE);
    EXPECT_EQ(inside(q580.p)->code(), FERRIX_Q580_LINK_CODE);
    // Case, surrounding spaces, a missing or an extra character each lead to a null object;
    // nothing is trimmed or completed.
    for (const char16_t* bad : {u"k410", u"q580", u"K410 ", u" Q580", u"K41", u"", u"Q5800"})
        EXPECT_EQ(GetTransObj(text(bad)), nullptr) << scan::toUtf8(bad);
    EXPECT_EQ(GetTransObj(nullptr), nullptr);
}

TEST_F(Objects, ProfilesAndDefaults) {
    Obj k410(u"K410", false), q580(u"Q580", false);
    const auto k = inside(k410.p)->files();
    ASSERT_EQ(k.size(), 1u);
    EXPECT_STREQ(k[0].name, "KERNEL  ");
    EXPECT_STREQ(k[0].ext, "EXE");
    EXPECT_EQ(k[0].startAddress(), 0x08003000u);
    EXPECT_EQ(k[0].regionSize, 0x14000u);
    EXPECT_EQ(k[0].headLength, 128u);
    EXPECT_EQ(k[0].headType, 0x80);
    EXPECT_EQ(k[0].letter, '\0');
    EXPECT_EQ(ferrix::transferTimeout(k[0]), 4000u);

    const auto q = inside(q580.p)->files();
    ASSERT_EQ(q.size(), 5u);
    const char* names[] = {"Q580    ", "Q580T   ", "Q580U   ", "Q580B   ", "Q580S   "};
    const uint32_t addresses[] = {0x08004000, 0x0803E000, 0x0803E800, 0x0803F000, 0x0803F800};
    const uint32_t regions[] = {0x3A000, 0x800, 0x800, 0x800, 0x800};
    const uint8_t types[] = {0x80, 0x93, 0x92, 0x91, 0x90};
    const char letters[] = {'\0', 'T', 'U', 'B', 'S'};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(q[i].name, names[i]);
        EXPECT_STREQ(q[i].ext, i == 0 ? "EXE" : "DAT");
        EXPECT_EQ(q[i].startAddress(), addresses[i]);
        EXPECT_EQ(q[i].regionSize, regions[i]);
        EXPECT_EQ(q[i].headLength, 64u);
        EXPECT_EQ(q[i].headType, types[i]);
        EXPECT_EQ(q[i].letter, letters[i]);
        EXPECT_EQ(ferrix::transferTimeout(q[i]), i == 0 ? 8000u : 2000u);
    }
    // Regions lie end to end.
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(q[i - 1].startAddress() + q[i - 1].regionSize, q[i].startAddress());

    // These are the values right after creation, before a port is set or a table is installed.
    for (TransObject* o : {k410.p, q580.p}) {
        EXPECT_EQ(inside(o)->portText().view(), u"\\\\.\\COM1");
        EXPECT_EQ(inside(o)->baud(), 115200);
        EXPECT_FALSE(inside(o)->ready());
        EXPECT_FALSE(inside(o)->exTypeSet());
        EXPECT_TRUE(inside(o)->messagesShown());
    }
    EXPECT_EQ(ferrix::transferTimeout(ferrix::FileEntry{"", "", 0, 0, 65535, 0, 0, 0}), 4000u);
}

// The rate is read as leading white space, an optional sign and digits up to the first other
// character: " 19200bps" gives 19200 and "bps" gives 0. Values outside 32 bits stop at the nearest
// limit. The port gets its prefix unconditionally, so a name that already has one ends up with
// two.
TEST_F(Objects, SetPortReadsBaudLikeWcstol) {
    struct Case {
        const char16_t* port;
        const char16_t* baud;
        const char16_t* portName;
        int32_t baudRate;
    } cases[] = {
        {u"COM3", u"9600", u"\\\\.\\COM3", 9600},
        {u"\\\\.\\COM3", u"9600", u"\\\\.\\\\\\.\\COM3", 9600},
        {u"", u" 19200bps", u"\\\\.\\", 19200},
        {u"COM1", u"", u"\\\\.\\COM1", 0},
        {u"COM1", u"-1", u"\\\\.\\COM1", -1},
        {u"COM1", u"\t+57600", u"\\\\.\\COM1", 57600},
        {u"COM1", u"bps", u"\\\\.\\COM1", 0},
        {u"COM1", u"99999999999", u"\\\\.\\COM1", INT32_MAX},
        {u"COM1", u"-99999999999", u"\\\\.\\COM1", INT32_MIN},
    };
    Obj o(u"Q580");
    for (const Case& c : cases) {
        ObSetPort(o.p, text(c.port), text(c.baud));
        EXPECT_EQ(inside(o.p)->portText().view(), c.portName);
        EXPECT_EQ(inside(o.p)->baud(), c.baudRate) << scan::toUtf8(c.baud);
    }
    // The last case left INT32_MIN stored, which reads as 2147483648 when unsigned. That the first
    // recorded call carries this rate also shows that ObSetPort only stores its values and that
    // the port is first set up by ObPLink.
    ObPLink(o.p);
    EXPECT_EQ(link.calls.front(), "SetPort(\\\\.\\COM1,2147483648,8,0,0)");  // the rate as an unsigned value
}

// Seven operations each report message 6, including ObOffLink, which has no result to return. The
// missing table is noticed before the path is: the nonexistent file would otherwise give message
// 7. The progress cell keeps its -5, so nothing has started.
TEST_F(Objects, NoTableReportsSixAndCallsNothing) {
    Obj k410(u"K410", false), q580(u"Q580", false);
    EXPECT_FALSE(ObPLink(k410.p));
    ObOffLink(k410.p);
    EXPECT_FALSE(ObDelete(k410.p, 0));
    EXPECT_FALSE(ObGetRTC(q580.p, &link.clock));
    EXPECT_FALSE(ObSetRTC(q580.p, 1));
    int32_t progress = -5;
    EXPECT_FALSE(ObWrite(q580.p, 1, 0, text(u"/nonexistent"), &progress));
    EXPECT_FALSE(ObRead(q580.p, 1, text(u"/nonexistent"), &progress));
    EXPECT_EQ(progress, -5);
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>(7, u"Load dll file fail!"));
    // Clock operations of the kernel model need no table and report nothing.
    EXPECT_FALSE(ObGetRTC(k410.p, &link.clock));
    EXPECT_FALSE(ObSetRTC(k410.p, 1));
    EXPECT_EQ(alerts.messages.size(), 7u);
}

TEST_F(Objects, PLinkOffLinkSequences) {
    Obj o(u"K410");
    ObSetPort(o.p, text(u"COM4"), text(u"38400"));
    EXPECT_TRUE(ObPLink(o.p));
    ObOffLink(o.p);
    EXPECT_EQ(link.calls, (Calls{"SetPort(\\\\.\\COM4,38400,8,0,0)", "SetTimeOut(100)", "BeforeCommand",
                                 "PLink(" FERRIX_K410_LINK_CODE ")", "BeforeCommand", "OffLink"}));
    EXPECT_TRUE(alerts.messages.empty());

    // A refused link passes GetError's number on unchanged.
    int attempt = 1;
    for (const auto& [error, message] : std::vector<std::pair<int32_t, std::u16string>>{
             {3, u"Sync failed! Please check you comport!"}, {0x83, u"Password error!"}, {1, u""}, {0, u""}}) {
        link.calls.clear();
        alerts.messages.clear();
        link.failOn("PLink", ++attempt, error);
        EXPECT_FALSE(ObPLink(o.p));
        EXPECT_EQ(link.calls.back(), "GetError");
        // The numbers 1 and 0 have no text, so the expected list is empty for them although the
        // link was refused.
        EXPECT_EQ(alerts.messages, message.empty() ? std::vector<std::u16string>{} : std::vector{message});
    }
}

// An empty OffLink entry stops the whole operation: even the BeforeCommand that normally precedes
// it is left out.
TEST_F(Objects, OffLinkWithoutEntryCallsNothing) {
    Obj o(u"Q580");
    LinkFunctionTable t = FakeLink::table();
    t.OffLink = nullptr;
    OnSetFunction(o.p, &t);
    ObOffLink(o.p);
    EXPECT_TRUE(link.calls.empty());
}

TEST_F(Objects, EmptyEntriesActAsFailedCalls) {
    Obj o(u"Q580");
    // Value initialisation makes every entry null. The object counts as having a table, so message
    // 6 does not appear; each operation fails with its own message instead.
    const LinkFunctionTable empty{};
    OnSetFunction(o.p, &empty);  // installed, but every entry empty
    EXPECT_FALSE(ObPLink(o.p));  // GetError answers 0: no message
    EXPECT_FALSE(ObDelete(o.p, 1));
    EXPECT_FALSE(ObGetRTC(o.p, &link.clock));
    EXPECT_EQ(alerts.messages, (std::vector<std::u16string>{u"Delete file fail!", u"Get RTC fail!"}));
    // Installing again replaces the whole table.
    const LinkFunctionTable t = FakeLink::table();
    OnSetFunction(o.p, &t);
    EXPECT_TRUE(ObPLink(o.p));
}

TEST_F(Objects, DeleteChecksIndexAndSetsTimeout) {
    Obj k410(u"K410"), q580(u"Q580");
    // K410 has one file and Q580 five, so 1 and 5 are the first indexes past the end. The check
    // comes before the link is used, hence the empty call list.
    EXPECT_FALSE(ObDelete(k410.p, 1));
    EXPECT_FALSE(ObDelete(k410.p, -1));
    EXPECT_FALSE(ObDelete(q580.p, 5));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>(3, u"File type error!"));

    EXPECT_TRUE(ObDelete(k410.p, 0));
    // The timeout is the one for the selected file, so it has to be set anew before each delete:
    // 4000 for the kernel, 2000 for a data file.
    EXPECT_EQ(link.calls, (Calls{"BeforeCommand", "SetTimeOut(4000)", "Delete_File(KERNEL  ,EXE)"}));
    link.calls.clear();
    // Occurrences are counted per entry in the FakeLink and not per object, so the K410 delete
    // above was the first and this one is the second.
    link.failOn("Delete_File", 2, 0x89);
    EXPECT_FALSE(ObDelete(q580.p, 3));
    EXPECT_EQ(link.calls, (Calls{"BeforeCommand", "SetTimeOut(2000)", "Delete_File(Q580B   ,DAT)"}));
    EXPECT_EQ(alerts.messages.back(), u"Delete file fail!");  // 10, not the device's code
}

TEST_F(Objects, ClockOfQ580) {
    Obj o(u"Q580");
    link.clock = 0x12345678;
    uint32_t clock = 0;
    EXPECT_TRUE(ObGetRTC(o.p, &clock));
    EXPECT_EQ(clock, 0x12345678u);
    EXPECT_TRUE(ObSetRTC(o.p, 42));
    // Each clock operation announces itself with its own BeforeCommand, also when two follow one
    // another.
    EXPECT_EQ(link.calls, (Calls{"BeforeCommand", "GetRTC", "BeforeCommand", "SetRTC(42)"}));
    link.failOn("GetRTC", 2, 5);
    link.failOn("SetRTC", 2, 5);
    EXPECT_FALSE(ObGetRTC(o.p, &clock));
    EXPECT_FALSE(ObSetRTC(o.p, 1));
    // The messages are 13 and 14, chosen by the operation; the device's code 5 would have read
    // "Recieve fail!".
    EXPECT_EQ(alerts.messages, (std::vector<std::u16string>{u"Get RTC fail!", u"Set RTC fail!"}));
}

// Neither an installed table nor the ex-type flag gives this model a clock. The refusal is silent,
// makes no link call and leaves the caller's cell at 7.
TEST_F(Objects, KernelModelHasNoClockEvenWithATable) {
    Obj o(u"K410");
    ObSetExType(o.p, 1);
    uint32_t clock = 7;
    EXPECT_FALSE(ObGetRTC(o.p, &clock));
    EXPECT_FALSE(ObSetRTC(o.p, 42));
    EXPECT_EQ(clock, 7u);
    EXPECT_TRUE(link.calls.empty());
    EXPECT_TRUE(alerts.messages.empty());
}

TEST_F(Objects, NullObjectsAndCellsAreRefusedSilently) {
    uint8_t head[64] = {};
    int32_t progress = 0;
    uint32_t clock = 0;
    const LinkFunctionTable t = FakeLink::table();
    EXPECT_FALSE(ObPLink(nullptr));
    EXPECT_FALSE(ObDelete(nullptr, 0));
    EXPECT_FALSE(ObGetRTC(nullptr, &clock));
    EXPECT_FALSE(ObSetRTC(nullptr, 0));
    EXPECT_FALSE(ObSetHead(nullptr, 0, head));
    EXPECT_FALSE(ObUpdateHead(nullptr, 0, 0));
    EXPECT_FALSE(ObWrite(nullptr, 0, 0, text(u"x"), &progress));
    EXPECT_FALSE(ObRead(nullptr, 0, text(u"x"), &progress));
    ObOffLink(nullptr);
    ObSetPort(nullptr, text(u"COM2"), text(u"9600"));
    ObSetExType(nullptr, 1);
    OnSetFunction(nullptr, &t);
    ReleaseObj(nullptr);
    EXPECT_EQ(OnAskType(nullptr), nullptr);

    Obj o(u"Q580", false);
    // Installing a null table is ignored and leaves the object not ready.
    OnSetFunction(o.p, nullptr);
    EXPECT_FALSE(inside(o.p)->ready());
    OnSetFunction(o.p, &t);
    // With a table in place, a null head or clock cell is still refused before any link call, so
    // not even BeforeCommand is recorded.
    EXPECT_FALSE(ObSetHead(o.p, 0, nullptr));
    EXPECT_FALSE(ObGetRTC(o.p, nullptr));
    EXPECT_TRUE(link.calls.empty());
    EXPECT_TRUE(alerts.messages.empty());
}

// Only the low eight bits count: 0x100 clears the flag because they are 0, while 0x1FF and -1 set
// it. The mixed order checks that the flag can be cleared as well as set.
TEST_F(Objects, ExTypeTakesTheLowByte) {
    Obj o(u"K410");
    for (const auto& [flag, set] : std::vector<std::pair<int32_t, bool>>{{1, true}, {0, false}, {0x100, false},
                                                                         {0x1FF, true}, {-1, true}, {0, false}}) {
        ObSetExType(o.p, flag);
        EXPECT_EQ(inside(o.p)->exTypeSet(), set) << flag;
    }
}

// Texts exist for 2 to 14 and for 129 to 144. Everything between and outside these ranges must
// stay silent.
TEST_F(Objects, MessageTable) {
    const std::pair<int32_t, const char16_t*> shown[] = {
        {2, u"Open serial port fail!"}, {3, u"Sync failed! Please check you comport!"}, {4, u"Transfer fail!"},
        {5, u"Recieve fail!"},          {6, u"Load dll file fail!"},  {7, u"Can't not open file!"},
        {8, u"File type error!"},       {9, u"Get filehead fail!"},   {10, u"Delete file fail!"},
        {11, u"Write file fail!"},      {12, u"Read file fail!"},     {13, u"Get RTC fail!"},
        {14, u"Set RTC fail!"},         {129, u"Abort!"},             {130, u"Mode error!"},
        {131, u"Password error!"},      {132, u"Timeout error!"},     {133, u"Invalid error!"},
        {134, u"Kernel lock error!"},   {135, u"Authority error!"},   {136, u"Checksum error!"},
        {137, u"File not found!"},      {138, u"File exist!"},        {139, u"Block in use!"},
        {140, u"Out of range error!"},  {141, u"Sequence error!"},    {142, u"Fail error!"},
        {143, u"Dir end!"},             {144, u"Memory full!"},
    };
    Obj o(u"Q580");
    for (const auto& [error, message] : shown) {
        alerts.messages.clear();
        inside(o.p)->ShowError(error);
        EXPECT_EQ(alerts.messages, std::vector<std::u16string>{message}) << error;
    }
    alerts.messages.clear();
    // 0x10089 has 0x89, or 137, in its low bits and -137 has the same magnitude, so the lookup
    // must use the whole signed number. 15, 128 and 145 sit just outside the two ranges.
    for (int32_t silent : {0, 1, 15, 128, 145, 255, 0x10089, -1, -137, INT32_MIN}) inside(o.p)->ShowError(silent);
    EXPECT_TRUE(alerts.messages.empty());
    // 7 does have a text, so an empty list here can only come from silence().
    inside(o.p)->silence();
    inside(o.p)->ShowError(7);
    EXPECT_TRUE(alerts.messages.empty());
    // Captions name this module (the test program here, the library in the
    // shared-library test).
    ASSERT_FALSE(alerts.captions.empty());
    // Clearing messages in the loop left captions untouched, so the first caption is still
    // available. It must contain no dot, which rules out a file name with its extension.
    EXPECT_FALSE(alerts.captions.front().empty());
    EXPECT_EQ(alerts.captions.front().find(u'.'), std::u16string::npos);
}

TEST(ProgressMeter, FloatStepsTruncated) {
    struct Case {
        uint32_t region;
        uint32_t blocks;
    };
    // 2 KB: 12.5 per block.
    int32_t cell = -1;
    // 0x800 bytes are 8 blocks of 256, so a block is worth 100 / 8 = 12.5. The fraction is kept
    // between blocks and cut off only in the cell: 37.5 shows as 37 and the next block reaches 50.
    // Adding truncated steps of 12 would end at 96.
    ferrix::ProgressMeter small(&cell, 0x800);
    std::vector<int32_t> seen;
    for (int i = 0; i < 8; ++i) {
        small.block();
        seen.push_back(cell);
    }
    small.finish();
    seen.push_back(cell);
    EXPECT_EQ(seen, (std::vector<int32_t>{12, 25, 37, 50, 62, 75, 87, 100, 100}));

    // The 928-block program region: 0 for nine blocks, 1 at the tenth, 99 at the end.
    ferrix::ProgressMeter program(&cell, 0x3A000);
    std::vector<int32_t> values;
    for (int i = 0; i < 928; ++i) {
        program.block();
        values.push_back(cell);
    }
    EXPECT_EQ(std::count(values.begin(), values.end(), 0), 9);
    EXPECT_EQ(values[9], 1);
    EXPECT_EQ(values.back(), 99);
    program.finish();
    EXPECT_EQ(cell, 100);

    // The kernel region reaches 100 with its last block.
    ferrix::ProgressMeter kernel(&cell, 0x14000);
    for (int i = 0; i < 319; ++i) kernel.block();
    EXPECT_EQ(cell, 99);
    kernel.block();
    EXPECT_EQ(cell, 100);

    ferrix::ProgressMeter none(nullptr, 0x800);  // a null cell is left alone
    none.block();
    none.finish();
}

}  // namespace
