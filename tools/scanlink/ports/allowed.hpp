// The ports a program may open when another decides which: scanlink ui
// offers a set of ports on its pages, and the runs it starts are held to
// the same set where they open their ports.
#pragma once

#include <string>
#include <vector>

namespace scanlink {

// The ports that names and patterns stand for, as they are whenever asked
// (a pattern covers the ports that come later too); with none given, the
// USB serial adapters present (never the system console), which a watch
// with no --port takes too.
struct AllowedPorts {
    std::vector<std::string> given;

    // Whether `port` is one of them now.
    bool allows(const std::string& port) const;
    // Those present now, by name.
    std::vector<std::string> present() const;
};

}  // namespace scanlink
