// How a POSIX port finds the device behind a port name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wirelane {

// The device path for a port name: a leading "\\.\" is removed; a name that
// then begins with '/' is a path; "COMn" (any case, n >= 1 written without
// leading zeros) is /dev/ttyS<n-1>; any other name is /dev/<name>. Nothing
// (no path) for an empty name or one holding a 0 unit.
std::optional<std::string> devicePath(std::u16string_view name);

}  // namespace wirelane
