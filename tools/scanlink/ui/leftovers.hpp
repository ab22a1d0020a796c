// The server's scratch folder in the temporary folder, named by the
// server's process ("scanlink-ui-4711-XXXXXX", sys/left_folders.hpp), and
// the folders of servers that were stopped without a chance to remove
// theirs (SIGKILL, a crash): the next server removes them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace scanlink::ui {

// The kind of the server's folders: "scanlink-ui-".
inline constexpr char kScratchKind[] = "scanlink-ui-";

// A new scratch folder of this server's own, readable by this user alone
// (makeOwnFolder); empty with the reason in `error` when none can be made.
std::filesystem::path makeScratchFolder(std::string& error);

// Removes the server scratch folders in `temp` whose process is gone.
std::vector<std::filesystem::path> removeLeftScratchFolders(const std::filesystem::path& temp);

}  // namespace scanlink::ui
