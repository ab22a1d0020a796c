// Who may drive scanlink ui: the rules every request passes before it is
// handled. The server listens on the loopback address (or where --listen
// says); every request must name the server in its Host header (a page on
// another site, whose DNS name was rebound to this machine, names its
// own). A request of the interface (/api/...) must carry the session token
// in its Authorization header ("Bearer TOKEN"), which a page of another
// origin cannot send, and, when it changes something, come from the
// server's own page. The pages themselves hold nothing secret: they are
// served to anyone who names the server, and take the token from the
// address the server printed or from the launcher page's form (a page of
// their own, which keeps it in its tab).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scanlink::ui {

// The header the pages send with every request that changes something; a
// page of another origin cannot send it without the server's consent.
inline constexpr std::string_view kPageHeader = "X-Scanlink";

// A new session token: 32 bytes from the system's random source, in hex.
std::string newToken();

// Whether two tokens are equal, in a time that does not depend on where
// they differ.
bool sameToken(std::string_view a, std::string_view b);

// The token of an Authorization header ("Bearer TOKEN"); empty for any
// other.
std::string bearerToken(std::string_view authorization);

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
    std::string method;         // "GET", "POST", ...
    std::string path;           // "/api/state", "/", ...
    std::string host;           // the Host header
    std::string origin;         // the Origin header ("" when absent)
    std::string authorization;  // the Authorization header
    std::string queryToken;     // ?token= (the printed address)
    bool pageHeader = false;    // X-Scanlink present
};

struct Verdict {
    int status = 200;  // 200: go on; 403: refused (401: a scrape without its token)
    std::string why;
};

// Whether `path` is one of the interface's (/api/...), not a page's.
bool isApiPath(std::string_view path);

// The rules, in order: the Host header; then for the interface the token
// of the Authorization header, and for anything but GET and HEAD the
// origin and the page's header; for the pages, GET and HEAD (a token in
// the address must be the right one) and the launcher's POST of "/" (from
// its own page, whose origin is "null", or the server's: the route checks
// the form's token). Anything else is refused.
Verdict check(const RequestFacts& request, const HostPolicy& policy, std::string_view token);

// Where a factory's monitoring reads scanlink ui's metrics (with
// --metrics-token-file only; otherwise nothing is there).
inline constexpr std::string_view kMetricsPath = "/metrics";

// The rules of a scrape of kMetricsPath: the Host header as for every
// request, then a GET or HEAD with the metrics token of its own in the
// Authorization header ("Bearer TOKEN"; 401 without it: the session's token
// is none). A scraper sends no Origin and no page's header.
Verdict checkScrape(const RequestFacts& request, const HostPolicy& policy, std::string_view metricsToken);

// The message of a request without the right token.
inline constexpr std::string_view kNoSession = "no valid session: open the address scanlink ui printed";

// The page `html` (index.html) handed its session token: a <meta
// name="scanlink-token"> the page takes it from into its tab's storage.
std::string pageWithToken(std::string_view html, std::string_view token);

// The launcher page the browser is opened on: its form posts `token` to
// `address` (http://127.0.0.1:PORT/) as soon as it is loaded, so that the
// token is never in an address, a command line or the browser's history.
std::string launcherPage(std::string_view address, std::string_view token);

}  // namespace scanlink::ui
