#include "scansim/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace scansim {

namespace fs = std::filesystem;

FileStore::FileStore(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

fs::path FileStore::pathOf(const scan::models::FileRow& row) const {
    return dir_ / row.fileName();
}

bool FileStore::exists(const scan::models::FileRow& row) const {
    std::error_code ec;
    return fs::is_regular_file(pathOf(row), ec);
}

bool FileStore::load(const scan::models::FileRow& row, std::vector<uint8_t>& out) const {
    std::ifstream in(pathOf(row), std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(in.tellg());
    if (size < 0) return false;
    in.seekg(0);
    out.resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(out.data()), size);
    return static_cast<bool>(in);
}

bool FileStore::save(const scan::models::FileRow& row, std::span<const uint8_t> bytes) {
    const fs::path target = pathOf(row);
    fs::path temp = target;
    temp += ".partial";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    // The save happens while the host waits for the last block's reply
    // (50 ms), and nothing here may wait for the disk: no fsync, and the old
    // file is unlinked before the new one is renamed into its place (ext4
    // flushes a file renamed over another, which on a busy disk takes
    // longer than the reply may). The old file goes only once the new one
    // is whole; surviving a power cut is not an emulator's business.
    ok = ::close(fd) == 0 && ok;
    if (ok) {
        ::unlink(target.c_str());
        ok = std::rename(temp.c_str(), target.c_str()) == 0;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

void FileStore::remove(const scan::models::FileRow& row) {
    std::error_code ec;
    fs::remove(pathOf(row), ec);
}

}  // namespace scansim
