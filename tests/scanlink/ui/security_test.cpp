// The rules every request to scanlink ui passes: the Host header, the
// session token, and the origin of what changes something.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <set>

#include "ui/security.hpp"

namespace ui = scanlink::ui;

namespace {

// Joined in steps: g++ 12 misreads "literal" + std::string as an overlapping
// copy (-Wrestrict) at -O3 in the 32-bit Windows build.
std::string join(std::string_view a, std::string_view b) {
    std::string s(a);
    s.append(b);
    return s;
}

constexpr uint16_t kPort = 43117;

TEST(UiSecurity, TokensAreLongRandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string t = ui::newToken();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(UiSecurity, TokenComparison) {
    EXPECT_TRUE(ui::sameToken("abc123", "abc123"));
    EXPECT_FALSE(ui::sameToken("abc123", "abc124"));
    EXPECT_FALSE(ui::sameToken("abc123", "abc12"));  // a prefix is not the token
    EXPECT_FALSE(ui::sameToken("", ""));             // no token is never a token
}

TEST(UiSecurity, CookieValue) {
    EXPECT_EQ(ui::cookieValue("a=1; scanlink_session=XYZ; b=2", "scanlink_session"), "XYZ");
    EXPECT_EQ(ui::cookieValue("scanlink_session=XYZ", "scanlink_session"), "XYZ");
    EXPECT_EQ(ui::cookieValue("scanlink_session_old=1; x=scanlink_session=2", "scanlink_session"), "");
    EXPECT_EQ(ui::cookieValue("", "scanlink_session"), "");
}

TEST(UiSecurity, HostHeader) {
    ui::HostPolicy loopback{kPort, false, {}, {}};
    ui::HostPolicy any{kPort, true, {"station7", "station7.local"}, {}};
    ui::HostPolicy lan{kPort, false, {}, "192.168.4.2"};
    const std::string p = std::to_string(kPort);
    struct Case {
        std::string host;
        bool loopback, any, lan;
    } cases[] = {
        {join("127.0.0.1:", p), true, true, true},
        {join("localhost:", p), true, true, true},
        {join("LocalHost:", p), true, true, true},
        {join("[::1]:", p), true, true, true},
        {join("127.0.0.1:", std::to_string(kPort + 1)), false, false, false},  // another server's port
        {"127.0.0.1", false, false, false},                                 // no port
        {"", false, false, false},
        {join("rebound.example.com:", p), false, false, false},  // DNS rebinding: another site's name
        {join("localhost.example.com:", p), false, false, false},
        {join("192.168.4.2:", p), false, true, true},
        {join("[fe80::1]:", p), false, true, false},
        {join("station7:", p), false, true, false},
        {join("STATION7.local:", p), false, true, false},
        {join("999.1.1.1:", p), false, false, false},
        {join("1.2.3.4.5:", p), false, false, false},
        {join("[::1]x:", p), false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::hostAllowed(c.host, loopback), c.loopback) << "loopback: " << c.host;
        EXPECT_EQ(ui::hostAllowed(c.host, any), c.any) << "any address: " << c.host;
        EXPECT_EQ(ui::hostAllowed(c.host, lan), c.lan) << "one address: " << c.host;
    }
}

TEST(UiSecurity, RequestRules) {
    const std::string token = ui::newToken();
    const ui::HostPolicy policy{kPort, false, {}, {}};
    const std::string host = join("127.0.0.1:", std::to_string(kPort));
    const std::string cookie = join("scanlink_session=", token);
    struct Case {
        const char* what;
        ui::RequestFacts facts;
        int status;
    } cases[] = {
        {"a page with the token in its address", {"GET", host, "", "", token, false}, 200},
        {"a page with the cookie", {"GET", host, "", cookie, "", false}, 200},
        {"no token at all", {"GET", host, "", "", "", false}, 403},
        {"a wrong token", {"GET", host, "", join("scanlink_session=", ui::newToken()), "", false}, 403},
        {"a token cut short", {"GET", host, "", "", token.substr(0, 63), false}, 403},
        {"the right token to another host name", {"GET", join("evil.example:", std::to_string(kPort)), "", cookie, "", false}, 403},
        {"a change from the page", {"POST", host, join("http://", host), cookie, "", true}, 200},
        {"a change without Origin, with the page's header", {"POST", host, "", cookie, "", true}, 200},
        {"a change from another origin", {"POST", host, "http://evil.example", cookie, "", true}, 403},
        {"a change from another port of this machine", {"POST", host, "http://127.0.0.1:1", cookie, "", true}, 403},
        {"a change without the page's header (a plain form)", {"POST", host, join("http://", host), cookie, "", false}, 403},
        {"a change without a token", {"POST", host, join("http://", host), "", "", true}, 403},
        {"DELETE is a change too", {"DELETE", host, "http://evil.example", cookie, "", true}, 403},
    };
    for (const Case& c : cases) {
        const ui::Verdict v = ui::check(c.facts, policy, token);
        EXPECT_EQ(v.status, c.status) << c.what;
        if (v.status != 200) {
            EXPECT_FALSE(v.why.empty()) << c.what;
        }
    }
}

}  // namespace
