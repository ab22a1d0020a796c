/*
 * Decides from a request's method, path, headers and address token whether it may be handled, and
 * builds the token and the pages that carry it. The gate in server.cpp fills a RequestFacts and
 * calls checkScrape for the metrics path when a metrics token is set, otherwise check. Both test
 * the Host header first, then compare tokens through bearerToken and sameToken; a status other
 * than 200 ends the request there. Nothing is kept between calls, so the HostPolicy must hold the
 * bound port before the server starts.
 */
#include "ui/security.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

namespace scanlink::ui {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Reads up to three digits per part and needs exactly four parts: "1234" stops at its fourth
// digit, which is no dot, and "1.2.3.4.5" ends with five parts.
bool isIPv4(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    // The bound includes s.size() so that a trailing dot gets one more turn: in "1.2.3." the last
    // part is empty and fails at j == i.
    while (i <= s.size()) {
        size_t j = i;
        int value = 0;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - i < 3) value = value * 10 + (s[j++] - '0');
        if (j == i || value > 255) return false;
        ++parts;
        if (j == s.size()) return parts == 4;
        if (s[j] != '.') return false;
        i = j + 1;
    }
    return false;
}

// "[...]" holding only hex digits, colons and dots.
bool isIPv6Literal(std::string_view s) {
    // The shortest literal is "[::]", four characters.
    if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
    s = s.substr(1, s.size() - 2);
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }) &&
           s.find(':') != std::string_view::npos;
}

}  // namespace

std::string newToken() {
    std::random_device source;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        // Eight words of eight digits make 64 characters; the lowest four bits come first, so
        // 0x1234abcd gives "dcba4321".
        uint32_t word = source();
        for (int b = 0; b < 8; ++b, word >>= 4) token.push_back(kHex[word & 15]);
    }
    return token;
}

bool sameToken(std::string_view a, std::string_view b) {
    // An empty token matches nothing, not even another empty one, so a missing header cannot pass.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char differ = 0;
    // Gathers the differences of every byte; returning at the first one would show in the time
    // taken.
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string bearerToken(std::string_view header) {
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme matches in any case, but the token keeps its own. "Bearer " with nothing after it
    // gives an empty token.
    if (header.size() <= kScheme.size() || lower(header.substr(0, kScheme.size())) != lower(kScheme)) return {};
    header.remove_prefix(kScheme.size());
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    return std::string(header);
}

bool hostAllowed(std::string_view host, const HostPolicy& policy) {
    // The last colon splits off the port, so "[::1]:8080" gives "[::1]" and "8080".
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= host.size()) return false;
    const std::string_view portText = host.substr(colon + 1);
    // The port is compared as text: "08080" does not match 8080.
    if (!std::all_of(portText.begin(), portText.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        portText != std::to_string(policy.port))
        return false;
    const std::string name = lower(host.substr(0, colon));
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
    if (!policy.listenAddress.empty() && name == lower(policy.listenAddress)) return true;
    if (!policy.anyAddress) return false;
    if (isIPv4(name) || isIPv6Literal(name)) return true;
    // `name` is lower case by now, so ownNames must be too.
    return std::find(policy.ownNames.begin(), policy.ownNames.end(), name) != policy.ownNames.end();
}

// The slash keeps a path such as "/apiary" out.
bool isApiPath(std::string_view path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

Verdict check(const RequestFacts& r, const HostPolicy& policy, std::string_view token) {
    if (!hostAllowed(r.host, policy)) return {403, "this server answers only to its own address"};
    const bool reading = r.method == "GET" || r.method == "HEAD";
    // The origin is measured against the request's own Host, which proves something only because
    // hostAllowed has already accepted that Host.
    const bool ownOrigin = r.origin.empty() || r.origin == "http://" + r.host;
    if (isApiPath(r.path)) {
        if (!sameToken(bearerToken(r.authorization), token)) return {403, std::string(kNoSession)};
        if (!reading) {
            if (!ownOrigin) return {403, "a request from another page"};
            if (!r.pageHeader) return {403, "a request that did not come from the page"};
        }
        return {};
    }
    if (reading) {
        // The "/" route writes the session token into the page for a GET with any non-empty token,
        // so a wrong one must be refused here.
        if (!r.queryToken.empty() && !sameToken(r.queryToken, token)) return {403, std::string(kNoSession)};
        return {};
    }
    // The launcher page is a file of this machine: its origin is "null".
    if (r.method == "POST" && r.path == "/") {
        if (!ownOrigin && r.origin != "null") return {403, "a request from another page"};
        return {};
    }
    return {403, "a request that did not come from the page"};
}

Verdict checkScrape(const RequestFacts& r, const HostPolicy& policy, std::string_view metricsToken) {
    if (!hostAllowed(r.host, policy)) return {403, "this server answers only to its own address"};
    // The method is tested before the token: a POST gets 403 even with the right one.
    if (r.method != "GET" && r.method != "HEAD") return {403, "the metrics are read with GET"};
    if (!sameToken(bearerToken(r.authorization), metricsToken))
        return {401, "no valid metrics token: send the one of --metrics-token-file as Authorization: Bearer"};
    return {};
}

std::string pageWithToken(std::string_view html, std::string_view token) {
    std::string page(html);
    const std::string meta = "<meta name=\"scanlink-token\" content=\"" + std::string(token) + "\">";
    const size_t head = page.find("<head>");
    // Goes right after the six characters of "<head>", or at the very start of a page without one.
    page.insert(head == std::string::npos ? 0 : head + 6, "\n" + meta);
    return page;
}

std::string launcherPage(std::string_view address, std::string_view token) {
    // The address and the token are ASCII of their own making (an address
    // literal, a port, hex digits): nothing to escape.
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>scanlink ui</title>\n</head>\n<body>\n"
           "<form method=\"post\" action=\"" +
           std::string(address) +
           "\">\n"
           "<input type=\"hidden\" name=\"token\" value=\"" +
           std::string(token) +
           "\">\n"
           "<button type=\"submit\">Open scanlink ui</button>\n"
           "</form>\n"
           "<script>document.forms[0].submit();</script>\n"
           "</body>\n</html>\n";
}

}  // namespace scanlink::ui
