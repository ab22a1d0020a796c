// Who may drive scanlink ui: the rules every request passes before it is
// handled. The server listens on the loopback address (or where --listen
// says); a request must carry the session token, name the server in its
// Host header (a page on another site, whose DNS name was rebound to this
// machine, names its own) and, when it changes something, come from the
// server's own page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scanlink::ui {

// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "scanlink_session";
// The header the pages send with every request that changes something; a
// page of another origin cannot send it without the server's consent.
inline constexpr std::string_view kPageHeader = "X-Scanlink";

// A new session token: 32 bytes from the system's random source, in hex.
std::string newToken();

// Whether two tokens are equal, in a time that does not depend on where
// they differ.
bool sameToken(std::string_view a, std::string_view b);

// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

// The Host header values the server answers to on `port`: the loopback
// names, and, when it listens on every address (`anyAddress`), any address
// literal and this machine's own name (never another DNS name).
struct HostPolicy {
    uint16_t port = 0;
    bool anyAddress = false;
    std::vector<std::string> ownNames;  // this machine's name(s), lower case
    // The address --listen gave, when it is neither loopback nor any.
    std::string listenAddress;
};
bool hostAllowed(std::string_view host, const HostPolicy& policy);

// What a request shows of itself, for check().
struct RequestFacts {
    std::string method;      // "GET", "POST", ...
    std::string host;        // the Host header
    std::string origin;      // the Origin header ("" when absent)
    std::string cookie;      // the Cookie header
    std::string queryToken;  // ?token=
    bool pageHeader = false; // X-Scanlink present
};

struct Verdict {
    int status = 200;  // 200: go on; 403: refused
    std::string why;
};

// The rules, in order: the Host header, the token (cookie or query), and
// for anything but GET and HEAD the origin and the page's header.
Verdict check(const RequestFacts& request, const HostPolicy& policy, std::string_view token);

}  // namespace scanlink::ui
