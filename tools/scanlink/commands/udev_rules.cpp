#include "commands/udev_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "base/errors.hpp"
#include "ports/labels.hpp"
#include "ports/udev_rules.hpp"
#include "sys/child_process.hpp"
#include "sys/host.hpp"

namespace scanlink {

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
// udevadm from the PATH, else where Debian keeps it.
fs::path findUdevadm() {
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        for (size_t from = 0; from <= list.size();) {
            const size_t colon = std::min(list.find(':', from), list.size());
            if (colon > from) folders.emplace_back(list.substr(from, colon - from));
            from = colon + 1;
        }
    }
    for (const char* f : {"/usr/bin", "/bin", "/sbin", "/usr/sbin"}) folders.emplace_back(f);
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (fs::is_regular_file(folder / "udevadm", ec)) return folder / "udevadm";
    }
    return {};
}

// Runs udevadm with `args` to its end (its output passed on to standard
// error); throws Failure when it cannot be started or fails.
void udevadm(const fs::path& program, const std::vector<std::string>& args) {
    std::string shown = "udevadm";
    for (const std::string& a : args) shown += " " + a;
    std::unique_ptr<ChildProcess> child;
    try {
        child = ChildProcess::start(program, args);
    } catch (const std::exception& e) {
        throw Failure(shown + ": " + e.what());
    }
    child->closeInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const ChildProcess::Read r = child->readLine(line, std::chrono::milliseconds(500));
        if (r == ChildProcess::Read::End) break;
        if (r == ChildProcess::Read::Line) std::cerr << line << "\n";
    }
    const auto code = child->wait(std::chrono::seconds(5));
    if (!code) {
        child->kill();
        throw Failure(shown + " did not end within a minute");
    }
    if (*code != 0) throw Failure(shown + " failed (exit " + std::to_string(*code) + ")");
}

// Writes `text` to `file` through a new file beside it, renamed over it
// once whole: udev never reads half a file, and reads no name that does
// not end in ".rules".
void writeWhole(const fs::path& file, const std::string& text) {
    std::random_device random;
    const fs::path temporary = file.string() + ".new-" + std::to_string(random()) + std::to_string(random());
    std::FILE* out = std::fopen(temporary.c_str(), "wx");  // never one that exists
    if (out == nullptr) throw Failure("cannot write " + temporary.string() + ": " + std::generic_category().message(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = std::fclose(out) == 0;
    std::error_code ec;
    if (written && closed)
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                        ec);
    if (!written || !closed || ec) {
        fs::remove(temporary, ec);
        throw Failure("cannot write " + temporary.string());
    }
    fs::rename(temporary, file, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(temporary, ec);
        throw Failure("cannot put " + file.string() + " in place: " + why);
    }
}
#endif

}  // namespace

void cmdUdevRules(Host& host, const UdevRulesOptions& options) {
    Labels labels;
    if (!options.labels.empty()) {
        try {
            labels = loadLabels(pcPath(options.labels));
        } catch (const LabelsError& e) {
            throw UsageError(e.what());
        }
    }
    UdevRules rules;
    try {
        rules = udevRules(labels);
    } catch (const LabelsError& e) {
        throw UsageError("labels file " + options.labels + ": " + e.what() + " (no rules were made)");
    }
    for (const std::string& note : rules.notes) std::cerr << "scanlink: " << note << "\n";
    nlohmann::json& report = host.report();
    report["links"] = rules.links;
    report["notes"] = rules.notes;
    if (!options.install) {
        report["rules"] = rules.text;
        if (!host.options().json) std::cout << rules.text << std::flush;
        return;
    }
#ifdef _WIN32
    throw UsageError("udev rules are for Linux stations");
#else
    const fs::path file = pcPath(options.rulesDir) / kUdevRulesFileName;
    report["rules_file"] = file.string();
    const fs::path program = findUdevadm();
    if (program.empty()) throw Failure("udevadm not found: udev's rules cannot be put to work here");
    writeWhole(file, rules.text);
    host.say("wrote " + file.string());
    udevadm(program, {"control", "--reload"});
    udevadm(program, {"trigger", "--subsystem-match=tty", "--action=change"});
    host.say("udev applies them now: " +
             (rules.links.empty() ? std::string("the USB serial adapters belong to the group dialout")
                                  : std::to_string(rules.links.size()) + " cradle name(s) under /dev/scanlink"));
#endif
}

}  // namespace scanlink
