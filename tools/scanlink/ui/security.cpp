#include "ui/security.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

namespace scanlink::ui {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isIPv4(std::string_view s) {
    int parts = 0;
    size_t i = 0;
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
        uint32_t word = source();
        for (int b = 0; b < 8; ++b, word >>= 4) token.push_back(kHex[word & 15]);
    }
    return token;
}

bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string cookieValue(std::string_view header, std::string_view name) {
    size_t i = 0;
    while (i < header.size()) {
        size_t end = header.find(';', i);
        if (end == std::string_view::npos) end = header.size();
        std::string_view pair = header.substr(i, end - i);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (const size_t eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == name)
            return std::string(pair.substr(eq + 1));
        i = end + 1;
    }
    return {};
}

bool hostAllowed(std::string_view host, const HostPolicy& policy) {
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= host.size()) return false;
    const std::string_view portText = host.substr(colon + 1);
    if (!std::all_of(portText.begin(), portText.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        portText != std::to_string(policy.port))
        return false;
    const std::string name = lower(host.substr(0, colon));
    if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
    if (!policy.listenAddress.empty() && name == lower(policy.listenAddress)) return true;
    if (!policy.anyAddress) return false;
    if (isIPv4(name) || isIPv6Literal(name)) return true;
    return std::find(policy.ownNames.begin(), policy.ownNames.end(), name) != policy.ownNames.end();
}

Verdict check(const RequestFacts& r, const HostPolicy& policy, std::string_view token) {
    if (!hostAllowed(r.host, policy)) return {403, "this server answers only to its own address"};
    const std::string fromCookie = cookieValue(r.cookie, kSessionCookie);
    if (!sameToken(fromCookie, token) && !sameToken(r.queryToken, token))
        return {403, "no valid session: open the address scanlink ui printed"};
    if (r.method != "GET" && r.method != "HEAD") {
        if (!r.origin.empty() && r.origin != "http://" + r.host) return {403, "a request from another page"};
        if (!r.pageHeader) return {403, "a request that did not come from the page"};
    }
    return {};
}

}  // namespace scanlink::ui
