#include "device/private_copy.hpp"

#include <system_error>

#include "base/errors.hpp"
#include "base/scratch_name.hpp"
#include "ports/open_reason.hpp"
#include "stop/stop.hpp"
#include "sys/left_folders.hpp"

namespace scanlink {

namespace fs = std::filesystem;

PrivateCopies::PrivateCopies(const std::string& prefix) : folder_(scratchPath(ownedFolderPrefix(prefix), "")) {
    // Those of processes of the kind that were killed outright.
    removeLeftFolders(folder_.parent_path(), prefix);
    // Listed first: the folder and all in it go with a hard stop of this
    // process, even one that comes while the folder is being filled.
    slot_ = stop::keepTemporary(folder_, true);
    std::error_code ec;
    // A folder of this process's own: never one that was there already.
    if (!fs::create_directory(folder_, ec) || ec) {
        stop::forgetTemporary(slot_);
        throw Failure("cannot make the folder " + folder_.string() + " for private copies: " +
                      (ec ? ec.message() : std::string("it exists already")));
    }
}

PrivateCopies::~PrivateCopies() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    stop::forgetTemporary(slot_);
}

fs::path PrivateCopies::add(const fs::path& file, const std::string& name) {
    const fs::path to = folder_ / name;
    std::error_code ec;
    fs::copy_file(file, to, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw Failure("cannot copy " + file.string() + ": " + ec.message() + heldFileNote(file));
    }
    return to;
}

}  // namespace scanlink
