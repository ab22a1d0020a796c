// Model detection (OnAskType) through the exports.
#include <gtest/gtest.h>

#include "fake_link.hpp"
#include "link_codes.h"
#include "trans.hpp"

using fake::FakeLink;
using Calls = std::vector<std::string>;

namespace {

// Probes a fake device for its model and checks, call by call, what reaches the link. A test
// installs the function table on the source object, sets the link codes the fake accepts, runs
// detect() and compares link.calls with lists built by linkWith. The K410 code is tried before the
// Q580 code, and an accepted code ends the search. The call log keeps growing, so a test that
// probes again clears it first.
class Detect : public ::testing::Test {
protected:
    Detect() : source(GetTransObj(fake::text(u"Q580"))) {}
    ~Detect() override { ReleaseObj(source); }
    void install() {
        const LinkFunctionTable t = FakeLink::table();
        OnSetFunction(source, &t);
    }
    std::u16string detect() {
        const scan::Text answer = scan::Text::adopt(OnAskType(source));
        return std::u16string(answer.view());
    }
    // Log of one probe. An accepted code is followed by BeforeCommand and OffLink, a refused one
    // by GetError, so a search with several probes is these lists joined in order.
    static Calls linkWith(const std::string& port, const char* code, bool accepted) {
        Calls c{"SetPort(" + port + ")", "SetTimeOut(100)", "BeforeCommand", std::string("PLink(") + code + ")"};
        if (accepted) {
            c.push_back("BeforeCommand");
            c.push_back("OffLink");
        } else {
            c.push_back("GetError");
        }
        return c;
    }

    FakeLink link;
    fake::AlertRecorder alerts;
    TransObject* source;
};

TEST_F(Detect, FirstAcceptedCodeWins) {
    install();
    ObSetPort(source, fake::text(u"COM3"), fake::text(u"9600"));
    const std::string port = "\\\\.\\COM3,9600,8,0,0";

    EXPECT_EQ(detect(), u"K410");
    EXPECT_EQ(link.calls, linkWith(port, FERRIX_K410_LINK_CODE, true));  // Q580 never tried

    link.calls.clear();
    link.acceptedCodes = {FERRIX_Q580_LINK_CODE};
    EXPECT_EQ(detect(), u"Q580");
    Calls expected = linkWith(port, FERRIX_K410_LINK_CODE, false);
    for (const std::string& c : linkWith(port, FERRIX_Q580_LINK_CODE, true)) expected.push_back(c);
    EXPECT_EQ(link.calls, expected);

    // With no code accepted both candidates are tried, and the answer is an empty text.
    link.calls.clear();
    link.acceptedCodes.clear();
    EXPECT_EQ(detect(), u"");
    expected = linkWith(port, FERRIX_K410_LINK_CODE, false);
    for (const std::string& c : linkWith(port, FERRIX_Q580_LINK_CODE, false)) expected.push_back(c);
    EXPECT_EQ(link.calls, expected);
    // The candidates' failures (Recieve fail!) show nothing.
    EXPECT_TRUE(alerts.messages.empty());
}

TEST_F(Detect, SourceIsUnchangedAndKeepsItsMessages) {
    install();
    link.acceptedCodes.clear();
    EXPECT_EQ(detect(), u"");
    const auto* trans = reinterpret_cast<ferrix::VelmorTrans*>(source);
    EXPECT_TRUE(trans->messagesShown());
    EXPECT_EQ(trans->portText().view(), u"\\\\.\\COM1");  // the defaults were probed
    EXPECT_EQ(link.calls.front(), "SetPort(\\\\.\\COM1,115200,8,0,0)");
    // This direct call fails with a message, which proves that the silence during detection did
    // not carry over to the source. It accounts for the single alert expected below; the two
    // failed probes added none.
    EXPECT_FALSE(ObPLink(source));
    EXPECT_EQ(alerts.messages, std::vector<std::u16string>{u"Recieve fail!"});
}

TEST_F(Detect, PortSettingsCopyExactly) {
    install();
    for (const char16_t* baud : {u"-1", u"0", u"2147483647"}) {
        link.calls.clear();
        ObSetPort(source, fake::text(u"\\\\.\\ttyX"), fake::text(baud));
        EXPECT_EQ(detect(), u"K410");
        const auto* trans = reinterpret_cast<ferrix::VelmorTrans*>(source);
        // The link logs the baud rate as unsigned, so a stored -1 would appear as 4294967295.
        EXPECT_EQ(link.calls.front(), "SetPort(" + scan::toUtf8(trans->portText().view()) + "," +
                                          std::to_string(static_cast<uint32_t>(trans->baud())) + ",8,0,0)");
    }
}

TEST_F(Detect, NoTableMeansEmptyAndNothingSent) {
    EXPECT_EQ(detect(), u"");
    EXPECT_EQ(OnAskType(nullptr), nullptr);
    EXPECT_TRUE(link.calls.empty());
    EXPECT_TRUE(alerts.messages.empty());
}

}  // namespace
