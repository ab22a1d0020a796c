// Private copies of the PC files that are downloaded. The transfer library
// opens a PC file for itself alone while it downloads it (POSIX: flock;
// Windows: share mode 0), so two processes that send one file at once
// would have the second fail to open it. Each download therefore sends a
// copy of its own, in a folder of this process's in the temporary folder
// (which also keeps a file changed meanwhile from reaching only some
// scanners). The folder goes with the object, and with a stop at once.
#pragma once

#include <filesystem>
#include <string>

namespace scanlink {

class PrivateCopies {
public:
    // Makes the folder `prefix` + this process's id + "-" + 16 random hex
    // digits in the temporary folder (sys/left_folders.hpp) and lists it
    // among the stop's temporaries, having removed the folders of `prefix`
    // whose process is gone. Throws Failure when it cannot be made.
    explicit PrivateCopies(const std::string& prefix);
    ~PrivateCopies();
    PrivateCopies(const PrivateCopies&) = delete;
    PrivateCopies& operator=(const PrivateCopies&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // Copies `file` into the folder as `name` and returns the copy's path.
    // Throws Failure ("cannot copy FILE: why", with the programs that hold
    // it when one does) when it cannot be copied.
    std::filesystem::path add(const std::filesystem::path& file, const std::string& name);

private:
    std::filesystem::path folder_;
    int slot_ = -1;
};

}  // namespace scanlink
