// The ports that names and patterns given on a command line stand for.
#pragma once

#include <string>
#include <vector>

namespace scanlink {

// Whether `s` is a pattern ('/dev/ttyUSB*', 'COM?') rather than a port's name.
bool isPortPattern(const std::string& s);

// A shell-style match of the name `s` against the pattern `p` (* and ?), for
// port names that are not paths.
bool wildcardMatch(const char* p, const char* s);

// The ports a list of names and patterns stands for, in order, each once.
// A pattern that matches nothing adds nothing; a plain name is kept. A
// pattern that is a path is matched against the file system (and kept only
// where a port exists); any pattern is matched against the ports listed.
std::vector<std::string> expandPorts(const std::vector<std::string>& given);

}  // namespace scanlink
