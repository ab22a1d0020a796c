// Files that must be whole on disk before anything relies on them: a copy
// made under a temporary name, flushed, then given its final name without
// ever replacing a file that has it. One implementation per platform:
// durable_posix.cpp, durable_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace scanlink {

// Writes `bytes` into the new file `path` (which must not exist: it is
// created exclusively) and flushes the file to disk. False with the reason
// in `error`; a file left half written is removed again.
bool writeNewFileSynced(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string& error);

// Flushes the folder's entries to disk (a name made or removed in it is kept
// through a power cut). Nothing to do on Windows, where a rename with
// write-through does it.
bool syncFolder(const std::filesystem::path& folder, std::string& error);

// Gives the file `from` the name `to` in the same folder, never replacing a
// file that has that name already: on POSIX a hard link then the removal of
// `from`, on Windows MoveFileEx without MOVEFILE_REPLACE_EXISTING. Two
// processes racing for one name: one gets it, the other is told Taken.
enum class PlaceOutcome { Placed, Taken, Failed };
PlaceOutcome placeWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::string& error);

}  // namespace scanlink
