// Names for files of scanlink's own in the temporary folder.
#pragma once

#include <filesystem>
#include <string>

namespace scanlink {

// A name in the temporary folder that no other run picks: `prefix`, 16
// random hexadecimal digits and `extension` ("scanlink-run-0123...cdef.bin").
std::filesystem::path scratchPath(const std::string& prefix, const std::string& extension);

}  // namespace scanlink
