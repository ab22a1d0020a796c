#include "ui/leftovers.hpp"

#include <system_error>

#include "sys/host.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "scanlink-ui-";

}  // namespace

fs::path makeScratchFolder(std::string& error) {
    return makeOwnFolder(kPrefix + std::to_string(currentProcessId()) + "-", error);
}

long scratchOwner(const std::string& name) {
    const std::string prefix = kPrefix;
    if (name.rfind(prefix, 0) != 0) return 0;
    size_t at = prefix.size();
    long pid = 0;
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) {
        if (pid > 100000000) return 0;
        pid = pid * 10 + (name[at] - '0');
    }
    // Digits, a dash and the folder's own random part.
    if (at == prefix.size() || at + 1 >= name.size() || name[at] != '-') return 0;
    return pid;
}

std::vector<fs::path> removeLeftScratchFolders(const fs::path& temp) {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator entries(temp, ec);
    if (ec) return removed;
    const long self = currentProcessId();
    for (const fs::directory_entry& entry : entries) {
        const long owner = scratchOwner(entry.path().filename().string());
        if (owner <= 0 || owner == self) continue;
        // A folder itself, never a link to one.
        if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        if (!processGone(owner)) continue;
        if (fs::remove_all(entry.path(), ec) > 0 && !ec) removed.push_back(entry.path());
    }
    return removed;
}

}  // namespace scanlink::ui
