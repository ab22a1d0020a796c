// Folders of a process's own in the temporary folder, named by the process
// that made them ("KIND" + PID + "-" + a part of its own, such as
// "scanlink-ui-4711-AbC123"), so that those a process killed outright
// (SIGKILL, a crash) could not remove are found and removed by the next
// process of the same kind, and never those of a process that still runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace scanlink {

// "KIND4711-": the beginning of the names of this process's folders of `kind`.
std::string ownedFolderPrefix(const std::string& kind);

// The process id in the name of a folder of `kind`; 0 when the name is no
// such folder's (another kind, an older name without a process id).
long folderOwner(const std::string& name, const std::string& kind);

// Removes the folders of `kind` in `temp` whose process is gone; those of
// running processes (this one's too), other names and anything that is not
// a folder stay. Returns the folders removed.
std::vector<std::filesystem::path> removeLeftFolders(const std::filesystem::path& temp, const std::string& kind);

}  // namespace scanlink
