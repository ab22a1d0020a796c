// The device's file store, kept in a host folder: one host file per device
// file ("Q580T.DAT"), each replaced atomically (written to a temporary file,
// flushed, then renamed over the old one) so that a crash never leaves half
// a file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "scan_models.hpp"

namespace scansim {

class FileStore {
public:
    // Creates the folder when it does not exist; throws std::filesystem_error
    // when it cannot.
    explicit FileStore(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path pathOf(const scan::models::FileRow& row) const;

    bool exists(const scan::models::FileRow& row) const;
    // Reads the stored file into `out` (resized); false when there is none.
    bool load(const scan::models::FileRow& row, std::vector<uint8_t>& out) const;
    // Replaces the stored file; false when the host file cannot be written
    // (the old one then stays).
    bool save(const scan::models::FileRow& row, std::span<const uint8_t> bytes);
    // Removes the stored file; a missing file is no failure.
    void remove(const scan::models::FileRow& row);

private:
    std::filesystem::path dir_;
};

}  // namespace scansim
