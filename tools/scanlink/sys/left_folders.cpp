/*
 * Puts the process id into folder names and reads it back, so that a later process can remove
 * folders whose maker has ended. A folder goes only after its name, its type and its owner's end
 * have been checked.
 */
#include "sys/left_folders.hpp"

#include <system_error>

#include "sys/host.hpp"

namespace scanlink {

namespace fs = std::filesystem;

std::string ownedFolderPrefix(const std::string& kind) { return kind + std::to_string(currentProcessId()) + "-"; }

long folderOwner(const std::string& name, const std::string& kind) {
    if (kind.empty() || name.rfind(kind, 0) != 0) return 0;
    size_t at = kind.size();
    long pid = 0;
    for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) {
        // Checked before each digit, this keeps `pid` at or below 1000000009, which fits a 32-bit
        // long.
        if (pid > 100000000) return 0;
        pid = pid * 10 + (name[at] - '0');
    }
    // Digits, a dash and the folder's own part.
    if (at == kind.size() || at + 1 >= name.size() || name[at] != '-') return 0;
    return pid;
}

std::vector<fs::path> removeLeftFolders(const fs::path& temp, const std::string& kind) {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator entries(temp, ec);
    if (ec) return removed;
    const long self = currentProcessId();
    for (const fs::directory_entry& entry : entries) {
        const long owner = folderOwner(entry.path().filename().string(), kind);
        if (owner <= 0 || owner == self) continue;
        // A folder itself, never a link to one.
        if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        if (!processGone(owner)) continue;
        // A folder removed only in part sets `ec` and is not reported.
        if (fs::remove_all(entry.path(), ec) > 0 && !ec) removed.push_back(entry.path());
    }
    return removed;
}

}  // namespace scanlink
