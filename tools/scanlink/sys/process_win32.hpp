// Starting this program again on Windows (the run's workers, the finishing
// of a stop at once): its own path and a command line that the C runtime
// parses back into exactly the arguments given.
#pragma once

#include <string>

namespace scanlink {

// The path of the running program; throws std::runtime_error when the
// system does not say it.
std::wstring ownPath();
// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring quotedArgument(const std::wstring& arg);
// An argument in this program's byte form (see pcPath) as UTF-16.
std::wstring wideArgument(const std::string& bytes);

}  // namespace scanlink
