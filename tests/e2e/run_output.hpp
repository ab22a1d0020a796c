// What `scanlink run --json` writes, as the end-to-end tests read it: one
// JSON line per port's result, and the summary line.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace e2e {

// Every JSON line of an output by its port; the summary object separately.
struct JsonRun {
    std::map<std::string, nlohmann::json> ports;  // by port
    nlohmann::json summary;
};

inline JsonRun parseLines(const std::string& out) {
    JsonRun r;
    size_t at = 0;
    while (at < out.size()) {
        const size_t eol = out.find('\n', at);
        const std::string line = out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        at = eol == std::string::npos ? out.size() : eol + 1;
        if (line.empty()) continue;
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.value("summary", false))
            r.summary = j;
        else
            r.ports[j.value("port", "")] = j;
    }
    return r;
}

// The step of a result named `name` ("write Q580.EXE"), or null.
inline nlohmann::json stepOf(const nlohmann::json& result, const std::string& name) {
    for (const nlohmann::json& st : result["steps"])
        if (st["step"] == name) return st;
    return nlohmann::json();
}

}  // namespace e2e
