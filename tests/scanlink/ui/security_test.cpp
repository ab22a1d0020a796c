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

// The port of every policy below. No test listens on it; it only has to agree, or not, with the
// one written in a Host or Origin header.
constexpr uint16_t kPort = 43117;

TEST(UiSecurity, TokensAreLongRandomHex) {
    // 64 hex digits are 256 bits. The set drops duplicates, so a size of 50 at the end shows that
    // no two of the tokens were equal.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string t = ui::newToken();
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// Equal means the same length and the same characters. Two empty strings are refused although they
// are equal, so that a request without a token cannot match where none was set.
TEST(UiSecurity, TokenComparison) {
    EXPECT_TRUE(ui::sameToken("abc123", "abc123"));
    EXPECT_FALSE(ui::sameToken("abc123", "abc124"));
    EXPECT_FALSE(ui::sameToken("abc123", "abc12"));  // a prefix is not the token
    EXPECT_FALSE(ui::sameToken("", ""));             // no token is never a token
}

// An empty result stands for every header that gives no token: another scheme, no blank after the
// scheme, or nothing behind it. Since sameToken refuses an empty token, callers need no separate
// sign of failure.
TEST(UiSecurity, BearerToken) {
    EXPECT_EQ(ui::bearerToken("Bearer XYZ"), "XYZ");
    EXPECT_EQ(ui::bearerToken("bearer XYZ "), "XYZ");  // the scheme's name in any case
    EXPECT_EQ(ui::bearerToken("Bearer "), "");
    EXPECT_EQ(ui::bearerToken("Basic WFla"), "");
    EXPECT_EQ(ui::bearerToken("BearerXYZ"), "");
    EXPECT_EQ(ui::bearerToken("XYZ"), "");
    EXPECT_EQ(ui::bearerToken(""), "");
}

TEST(UiSecurity, HostHeader) {
    // Three ways to listen: on this machine only, on any address with the machine's own names
    // listed, and on one address. The fields are given by position: port, any address, names, the
    // one address.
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
    const std::string own = join("http://", host);
    const std::string bearer = join("Bearer ", token);
    // Builds a request from what a case wants to vary. An empty host_ stands for the server's own
    // host, so a case names a host only when it is to be a different one.
    auto facts = [&](const char* method, const char* path, std::string origin, std::string authorization,
                     std::string queryToken = {}, bool pageHeader = false, std::string host_ = {}) {
        return ui::RequestFacts{method,          path, host_.empty() ? host : host_, std::move(origin),
                                std::move(authorization), std::move(queryToken), pageHeader};
    };
    // Most cases change one fact of a request that passes. For /api the token must come in the
    // Authorization header; one in the address does not count. A page opens without a token, but a
    // wrong one is refused. Only the form posted to "/" may have the origin null. Changes need the
    // token and the page's header, and an Origin, if there is one, must be the server's own.
    struct Case {
        const char* what;
        ui::RequestFacts facts;
        int status;
    } cases[] = {
        {"the interface with the token", facts("GET", "/api/state", "", bearer), 200},
        {"the interface without a token", facts("GET", "/api/state", "", ""), 403},
        {"the interface with the token in its address only", facts("GET", "/api/state", "", "", token), 403},
        {"a wrong token", facts("GET", "/api/state", "", join("Bearer ", ui::newToken())), 403},
        {"a token cut short", facts("GET", "/api/state", "", join("Bearer ", token.substr(0, 63))), 403},
        {"the token under another scheme", facts("GET", "/api/state", "", join("Basic ", token)), 403},
        {"the right token to another host name",
         facts("GET", "/api/state", "", bearer, "", false, join("evil.example:", std::to_string(kPort))), 403},
        {"a page without a token", facts("GET", "/", "", ""), 200},
        {"a page's module", facts("GET", "/ui.js", "", ""), 200},
        {"a page with the token in its address", facts("GET", "/", "", "", token), 200},
        {"a page with a wrong token in its address", facts("GET", "/", "", "", ui::newToken()), 403},
        {"a page to another host name", facts("GET", "/", "", "", "", false, "evil.example:1"), 403},
        {"the launcher's form (a file: origin null)", facts("POST", "/", "null", ""), 200},
        {"the launcher's form from the server's origin", facts("POST", "/", own, ""), 200},
        {"a form to / from another origin", facts("POST", "/", "http://127.0.0.1:1", ""), 403},
        {"a form to another page", facts("POST", "/index.html", "null", ""), 403},
        {"PUT of a page", facts("PUT", "/", "", ""), 403},
        {"a change from the page", facts("POST", "/api/scanner/detect", own, bearer, "", true), 200},
        {"a change without Origin, with the page's header", facts("POST", "/api/station/stop", "", bearer, "", true), 200},
        {"a change from another origin", facts("POST", "/api/station/stop", "http://evil.example", bearer, "", true), 403},
        {"a change from another port of this machine",
         facts("POST", "/api/station/stop", "http://127.0.0.1:1", bearer, "", true), 403},
        {"a change from a file (origin null)", facts("POST", "/api/station/stop", "null", bearer, "", true), 403},
        {"a change without the page's header", facts("POST", "/api/station/stop", own, bearer, "", false), 403},
        {"a change without a token", facts("POST", "/api/station/stop", own, "", "", true), 403},
        {"a download without a token", facts("POST", "/api/download/1", own, "", "", true), 403},
        {"DELETE is a change too", facts("DELETE", "/api/station/stop", "http://evil.example", bearer, "", true), 403},
    };
    for (const Case& c : cases) {
        const ui::Verdict v = ui::check(c.facts, policy, token);
        EXPECT_EQ(v.status, c.status) << c.what;
        // A refusal must also say why; an empty reason fails even when the status is right.
        if (v.status != 200) {
            EXPECT_FALSE(v.why.empty()) << c.what;
        }
    }
}

// A scrape of /metrics: its own token, never the session's, and the Host
// header as for any request; the session's rules (origin, the page's
// header) are not asked of a scraper.
TEST(UiSecurity, ScrapeRules) {
    const std::string session = ui::newToken();
    // Unlike a session's token this one is not hex and contains blanks, so the header must be
    // split at the first blank only and the rest kept whole.
    const std::string metrics = "a-token for the monitoring";
    const ui::HostPolicy policy{kPort, false, {}, {}};
    const std::string host = join("127.0.0.1:", std::to_string(kPort));
    // Origin and the page's header stay empty in every case, as a scraper sends neither.
    auto facts = [&](const char* method, std::string authorization, std::string host_ = {}) {
        return ui::RequestFacts{method, "/metrics", host_.empty() ? host : host_, "", std::move(authorization), "", false};
    };
    // The status tells the two kinds of refusal apart: 401 when the token is missing or wrong, the
    // session's included, and 403 when the host or the method is not allowed, even with the right
    // token.
    struct Case {
        const char* what;
        ui::RequestFacts facts;
        int status;
    } cases[] = {
        {"the metrics token", facts("GET", join("Bearer ", metrics)), 200},
        {"HEAD with the metrics token", facts("HEAD", join("Bearer ", metrics)), 200},
        {"the scheme in another case", facts("GET", join("bearer ", metrics)), 200},
        {"no token", facts("GET", ""), 401},
        {"the session's token", facts("GET", join("Bearer ", session)), 401},
        {"the metrics token cut short", facts("GET", join("Bearer ", metrics.substr(0, metrics.size() - 1))), 401},
        {"the metrics token under another scheme", facts("GET", join("Basic ", metrics)), 401},
        {"the metrics token to another host name", facts("GET", join("Bearer ", metrics), "evil.example:1"), 403},
        {"a POST with the metrics token", facts("POST", join("Bearer ", metrics)), 403},
    };
    for (const Case& c : cases) {
        const ui::Verdict v = ui::checkScrape(c.facts, policy, metrics);
        EXPECT_EQ(v.status, c.status) << c.what;
        if (v.status != 200) {
            EXPECT_FALSE(v.why.empty()) << c.what;
        }
    }
    // The metrics token opens none of the interface.
    ui::RequestFacts api = facts("GET", join("Bearer ", metrics));
    // The same request as the first case, only sent to the interface and checked by check()
    // against the session's token.
    api.path = "/api/state";
    EXPECT_EQ(ui::check(api, policy, session).status, 403);
}

TEST(UiSecurity, ThePageAndTheLauncherCarryTheToken) {
    const std::string token = ui::newToken();
    const std::string page = ui::pageWithToken("<!DOCTYPE html>\n<html>\n<head>\n<title>t</title>\n</head></html>", token);
    // The title at the end of the text looked for fixes the place: the meta line comes directly
    // after <head>, before anything else in it.
    EXPECT_NE(page.find("<head>\n<meta name=\"scanlink-token\" content=\"" + token + "\">\n<title>"), std::string::npos)
        << page;
    const std::string launcher = ui::launcherPage("http://127.0.0.1:8080/", token);
    EXPECT_NE(launcher.find("<form method=\"post\" action=\"http://127.0.0.1:8080/\">"), std::string::npos) << launcher;
    EXPECT_NE(launcher.find("<input type=\"hidden\" name=\"token\" value=\"" + token + "\">"), std::string::npos);
    // The page sends its form by itself once loaded. Opened from a file, it arrives as the POST to
    // "/" with origin null that RequestRules lets through.
    EXPECT_NE(launcher.find("document.forms[0].submit()"), std::string::npos);
    // The token goes in the form's body, never in its address.
    EXPECT_EQ(launcher.find("?token"), std::string::npos);
}

}  // namespace
