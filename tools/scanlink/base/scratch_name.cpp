/*
 * Joins prefix, 16 random hex digits and extension into a path in the temporary directory, without
 * creating the file.
 */
#include "base/scratch_name.hpp"

#include <cstdio>
#include <random>

namespace scanlink {

std::filesystem::path scratchPath(const std::string& prefix, const std::string& extension) {
    std::random_device random;
    char name[24];
    std::snprintf(name, sizeof name, "%08x%08x", random(), random());
    return std::filesystem::temp_directory_path() / (prefix + name + extension);
}

}  // namespace scanlink
