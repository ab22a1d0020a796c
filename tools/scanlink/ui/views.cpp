#include "ui/views.hpp"

#include <algorithm>
#include <cctype>

#include "base/child_flags.hpp"
#include "ports/patterns.hpp"
#include "scan_models.hpp"
#include "sys/host.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;
namespace m = scan::models;
using nlohmann::json;

std::optional<ListenAddress> parseListen(const std::string& text) {
    ListenAddress listen;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        listen.address = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            portText = text.substr(close + 2);
        }
    } else {
        const size_t colon = text.rfind(':');
        listen.address = text.substr(0, colon);
        if (colon != std::string::npos) portText = text.substr(colon + 1);
    }
    if (listen.address.empty()) return std::nullopt;
    if (portText.empty()) return listen;
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    listen.port = std::stoi(portText);
    if (listen.port > 65535) return std::nullopt;
    return listen;
}

bool isLoopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

std::string uploadName(const std::string& given) {
    const size_t slash = given.find_last_of("/\\");
    std::string name = given.substr(slash == std::string::npos ? 0 : slash + 1);
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ':'; }),
               name.end());
    if (name.size() > 100) name.resize(100);
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(name.begin());
    return name.empty() ? "upload.bin" : name;
}

std::string downloadName(const std::string& deviceFile) {
    std::string name = deviceFile;
    name.erase(std::remove_if(name.begin(), name.end(),
                              [](char c) {
                                  return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
                              }),
               name.end());
    return name.empty() ? "scanner-file.bin" : name;
}

bool plainJobName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    if (name.front() == '.') return false;
    return name.size() > 5 && name.substr(name.size() - 5) == ".toml";
}

std::optional<std::string> firstNotOffered(const std::vector<std::string>& offered,
                                           const std::vector<std::string>& asked) {
    for (const std::string& p : asked)
        if (std::find(offered.begin(), offered.end(), p) == offered.end()) return p;
    return std::nullopt;
}

std::optional<std::string> OfferedPorts::refusal(const std::vector<std::string>& asked) const {
    const AllowedPorts ports = allowed();
    for (const std::string& p : asked)
        if (!ports.allows(p))
            return "not a port of this station: " + p +
                   (given.empty() ? " (with no --port it offers the USB serial adapters alone)" : "");
    return std::nullopt;
}

std::vector<PortIdentity> OfferedPorts::present() const {
    std::vector<PortIdentity> ids;
    for (const std::string& p : allowed().present()) ids.push_back(portIdentity(p));
    return ids;
}

std::vector<std::string> OfferedPorts::runFlags() const {
    if (given.empty()) return {child::kOnlyUsbPorts};
    std::vector<std::string> flags;
    for (const std::string& p : given) flags.insert(flags.end(), {child::kOnlyPort, p});
    return flags;
}

namespace {

const char* kindName(const json& value) {
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "true or false";
    if (value.is_number_integer()) return "a whole number";
    if (value.is_number()) return "a number";
    if (value.is_array()) return "a list";
    if (value.is_object()) return "an object";
    return "null";
}

}  // namespace

std::optional<std::string> wrongField(const json& body, const std::vector<std::pair<std::string, FieldKind>>& fields) {
    for (const auto& [name, kind] : fields) {
        if (!body.is_object() || !body.contains(name)) continue;
        const json& value = body[name];
        const char* wanted = nullptr;
        switch (kind) {
        case FieldKind::String:
            if (!value.is_string()) wanted = "a string";
            break;
        case FieldKind::Integer:
            if (!value.is_number_integer()) wanted = "a whole number";
            break;
        case FieldKind::Boolean:
            if (!value.is_boolean()) wanted = "true or false";
            break;
        case FieldKind::StringList:
            if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); }))
                wanted = "a list of strings";
            break;
        }
        if (wanted) {
            const std::string is = kind == FieldKind::StringList && value.is_array() ? "a list of other things" : kindName(value);
            return name + " must be " + wanted + ", not " + is;
        }
    }
    return std::nullopt;
}

json portsJson(const std::vector<PortIdentity>& ids, const Labels& labels) {
    json list = json::array();
    for (const PortIdentity& id : ids) {
        json j = portIdentityJson(id);
        j["shown"] = cradleName(labels, id).shown;
        j["short"] = shortCradleName(labels, id);
        if (const std::string vp = id.vendorProduct(); !vp.empty()) j["usb_id"] = vp;
        if (!id.serial.empty()) j["usb_serial"] = id.serial;
        std::string description = id.friendlyName;
        if (description.empty()) {
            description = id.manufacturer;
            if (!id.product.empty()) description += (description.empty() ? "" : " ") + id.product;
        }
        if (description.empty()) description = id.driver;
        if (!description.empty()) j["description"] = description;
        list.push_back(std::move(j));
    }
    return list;
}

json jobJson(const std::string& name, const Job& job) {
    json steps = json::array();
    // In the order a run takes them: the reads (each with its delete-after),
    // the deletes, then the writes, the verify and the clock.
    for (const JobRead& r : job.reads)
        steps.push_back({{"step", "read " + std::to_string(r.index)},
                         {"index", r.index},
                         {"into", r.into},
                         {"new_only", r.newOnly},
                         {"delete_after", r.deleteAfter},
                         {"required", r.required}});
    for (const int index : job.deletes)
        steps.push_back({{"step", "delete " + std::to_string(index)}, {"index", index}});
    for (const JobWrite& w : job.writes)
        steps.push_back({{"step", "write " + std::to_string(w.index)},
                         {"index", w.index},
                         {"file", w.file},
                         {"size", w.size},
                         {"pinned", !w.sha256.empty()}});
    if (job.clock) steps.push_back({{"step", "clock"}, {"value", *job.clock}});
    if (job.verify) steps.push_back({{"step", "verify"}});
    json j = {{"name", name}, {"steps", steps}};
    if (!job.model.empty()) j["model"] = job.model;
    return j;
}

json jobErrorJson(const std::string& name, const JobError& error) {
    return {{"name", name}, {"error", error.what()}, {"problems", error.problems}};
}

json JobsFolder::list() const {
    json jobs = json::array();
    if (folder.empty()) return jobs;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pcPath(folder), ec)) {
        const std::string name = entry.path().filename().string();
        if (plainJobName(name) && entry.is_regular_file(ec) && !entry.is_symlink(ec)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (locked && name != *locked) continue;
        try {
            jobs.push_back(jobJson(name, loadJob(pcPath(folder) / pcPath(name))));
        } catch (const JobError& e) {
            jobs.push_back(jobErrorJson(name, e));
        }
    }
    return jobs;
}

std::optional<fs::path> JobsFolder::path(const std::string& name, std::string& why) const {
    if (folder.empty()) {
        why = "no jobs folder: start scanlink ui with --jobs FOLDER";
        return std::nullopt;
    }
    if (!plainJobName(name)) {
        why = "not a job of the jobs folder: " + name;
        return std::nullopt;
    }
    if (locked && name != *locked) {
        why = "this station runs " + *locked + " only";
        return std::nullopt;
    }
    const fs::path file = pcPath(folder) / pcPath(name);
    std::error_code ec;
    // A regular file in the folder itself: no link that leads out of it.
    if (fs::is_symlink(fs::symlink_status(file, ec)) || !fs::is_regular_file(fs::symlink_status(file, ec))) {
        why = "no such job: " + name;
        return std::nullopt;
    }
    return file;
}

size_t largestUpload() {
    size_t largest = 0;
    for (const m::Model& model : m::kModels)
        for (const m::FileRow& row : model.files) largest = std::max<size_t>(largest, row.regionSize);
    return largest + m::kHeadSize;
}

json modelNames() {
    json names = json::array();
    for (const m::Model& model : m::kModels) names.push_back(std::string(model.name));
    return names;
}

json modelsWithClock() {
    json names = json::array();
    for (const m::Model& model : m::kModels)
        if (model.hasClock) names.push_back(std::string(model.name));
    return names;
}

}  // namespace scanlink::ui
