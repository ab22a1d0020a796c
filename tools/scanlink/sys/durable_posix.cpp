/*
 * Writes bytes to disk through plain descriptors in three steps that build on each other: the file
 * is filled and fsynced, then its final name is hard linked to it, then the folder holding the
 * name is fsynced. The steps share no state. Each failure with a reason puts the path and the text
 * of errno in `error`.
 */
#include "sys/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scanlink {

namespace {

std::string systemText(int error) { return std::strerror(error); }

}  // namespace

bool writeNewFileSynced(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot make " + path.string() + ": " + systemText(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal that arrives before a byte is written ends write() with EINTR; `done` is
        // unchanged, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write() that returns 0 sets no errno, so EIO stands in for the reason.
            error = "cannot write " + path.string() + ": " + systemText(n < 0 ? errno : EIO);
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) {
        error = "cannot flush " + path.string() + " to disk: " + systemText(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = "cannot write " + path.string() + ": " + systemText(errno);
        ok = false;
    }
    // O_EXCL lets the open succeed only when this call created the file, so no file that was there
    // before is removed.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool syncFolder(const std::filesystem::path& folder, std::string& error) {
    // An empty path is what parent_path() gives for a bare file name, and means the current
    // folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the folder " + folder.string() + ": " + systemText(errno);
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok) error = "cannot flush the folder " + folder.string() + " to disk: " + systemText(errno);
    ::close(fd);
    return ok;
}

PlaceOutcome placeWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::string& error) {
    // link() fails with EEXIST for a name that exists, whatever it is (a
    // link planted there included): never replaces.
    if (::link(from.c_str(), to.c_str()) != 0) {
        // Taken leaves `error` as it was and `from` in place, so the caller can try another name.
        if (errno == EEXIST) return PlaceOutcome::Taken;
        error = "cannot name " + to.string() + ": " + systemText(errno);
        return PlaceOutcome::Failed;
    }
    ::unlink(from.c_str());
    return PlaceOutcome::Placed;
}

}  // namespace scanlink
