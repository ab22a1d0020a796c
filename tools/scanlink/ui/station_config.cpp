// The header-only form of toml++, set as for job files.

#include "ui/station_config.hpp"

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "sys/host.hpp"

namespace scanlink {

namespace fs = std::filesystem;

bool readUiConfig(const std::string& file, UiOptions& options, std::string& error) {
    const std::string name = "config file " + file;
    const fs::path path = pcPath(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = name + ": no such file";
        return false;
    }
    toml::parse_result parsed = toml::parse_file(path.string());
    if (!parsed) {
        std::ostringstream text;
        text << name << ": line " << parsed.error().source().begin.line << ": " << parsed.error().description();
        error = text.str();
        return false;
    }
    const fs::path folder = path.parent_path();
    // A path as the file gives it, from the file's folder when relative
    // ("/etc/scanlink/jobs" is taken as it is on Windows too).
    auto placed = [&](const std::string& p) {
        const fs::path given(p);
        return p.empty() || given.is_absolute() || given.has_root_directory() ? p : (folder / given).string();
    };
    UiOptions read;
    for (const auto& [key, value] : parsed.table()) {
        const std::string k(key.str());
        const std::string where = name + ": line " + std::to_string(value.source().begin.line) + ": ";
        std::string* text = k == "listen" ? &read.listen : k == "jobs" ? &read.jobs : k == "labels" ? &read.labels
                          : k == "token_file" ? &read.tokenFile : nullptr;
        if (text != nullptr) {
            const auto* s = value.as_string();
            if (s == nullptr || s->get().empty()) {
                error = where + "'" + k + "' must be a text in quotes";
                return false;
            }
            *text = k == "listen" ? s->get() : placed(s->get());
        } else if (k == "ports") {
            if (const auto* one = value.as_string()) {
                read.ports.push_back(one->get());
            } else if (const auto* list = value.as_array()) {
                for (const toml::node& item : *list) {
                    const auto* s = item.as_string();
                    if (s == nullptr || s->get().empty()) {
                        error = where + "'ports' must be a list of ports or patterns in quotes";
                        return false;
                    }
                    read.ports.push_back(s->get());
                }
            } else {
                error = where + "'ports' must be a list of ports or patterns in quotes";
                return false;
            }
        } else {
            error = where + "unknown key '" + k + "' (listen, jobs, ports, labels, token_file)";
            return false;
        }
    }
    if (options.listen.empty()) options.listen = read.listen;
    if (options.jobs.empty()) options.jobs = read.jobs;
    if (options.ports.empty()) options.ports = read.ports;
    if (options.labels.empty()) options.labels = read.labels;
    if (options.tokenFile.empty()) options.tokenFile = read.tokenFile;
    return true;
}

}  // namespace scanlink
