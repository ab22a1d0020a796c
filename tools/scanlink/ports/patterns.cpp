#include "ports/patterns.hpp"

#include <algorithm>
#include <set>

#include "sys/host.hpp"

namespace scanlink {

bool isPortPattern(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

bool wildcardMatch(const char* p, const char* s) {
    if (*p == 0) return *s == 0;
    if (*p == '*') return wildcardMatch(p + 1, s) || (*s != 0 && wildcardMatch(p, s + 1));
    if (*s != 0 && (*p == '?' || *p == *s)) return wildcardMatch(p + 1, s + 1);
    return false;
}

std::vector<std::string> expandPorts(const std::vector<std::string>& given) {
    std::vector<std::string> ports;
    std::set<std::string> seen;
    auto add = [&](const std::string& p) {
        if (seen.insert(p).second) ports.push_back(p);
    };
    for (const std::string& g : given) {
        if (!isPortPattern(g)) {
            add(g);
            continue;
        }
        std::vector<std::string> found;
        if (g.front() == '/') found = globPaths(g);
        for (const std::string& p : listPorts())
            if (wildcardMatch(g.c_str(), p.c_str())) found.push_back(p);
        std::sort(found.begin(), found.end());
        for (const auto& p : found)
            if (portExists(p)) add(p);
    }
    return ports;
}

}  // namespace scanlink
