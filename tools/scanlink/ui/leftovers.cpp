/*
 * Makes a scratch folder and removes left ones under one shared kind, so both sides agree on the
 * names.
 */
#include "ui/leftovers.hpp"

#include "sys/host.hpp"
#include "sys/left_folders.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;

fs::path makeScratchFolder(std::string& error) { return makeOwnFolder(ownedFolderPrefix(kScratchKind), error); }

std::vector<fs::path> removeLeftScratchFolders(const fs::path& temp) { return removeLeftFolders(temp, kScratchKind); }

}  // namespace scanlink::ui
