// The server's scratch folder in the temporary folder, named by the
// server's process ("scanlink-ui-4711-XXXXXX"), and the folders of servers
// that were stopped without a chance to remove theirs (SIGKILL, a crash):
// the next server removes them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace scanlink::ui {

// A new scratch folder of this server's own, readable by this user alone
// (makeOwnFolder); empty with the reason in `error` when none can be made.
std::filesystem::path makeScratchFolder(std::string& error);

// The process id in a scratch folder's name, 0 when the name is not one
// of a server's scratch folder.
long scratchOwner(const std::string& name);

// Removes the server scratch folders in `temp` whose process is gone; the
// folders of live servers, folders of other names and anything that is not
// a folder stay. Returns the folders removed.
std::vector<std::filesystem::path> removeLeftScratchFolders(const std::filesystem::path& temp);

}  // namespace scanlink::ui
