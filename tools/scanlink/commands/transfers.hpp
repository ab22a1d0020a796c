// The transfers that the commands and the demo share: a download or an
// upload with its progress line and the stop's bookkeeping, and a verify
// (download, upload again, compare).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/command_host.hpp"
#include "device/libs.hpp"
#include "scan_models.hpp"

namespace scanlink {

struct TransferResult {
    bool ok;
    double seconds;
    bool deviceFileLost = false;  // a failed download after the device deleted its file
};

// Downloads PC file `file` into row `index` of the device.
TransferResult download(Host& host, TransferObject& obj, const scan::models::FileRow& row, int index,
                        const std::string& file);
// Uploads row `index` of the device into PC file `file`.
TransferResult upload(Host& host, TransferObject& obj, const scan::models::FileRow& row, int index,
                      const std::string& file);

// What the command says when a download failed: the library's message, and
// the device file that the scanner is left without, if it deleted it.
std::string writeFailure(Host& host, const scan::models::FileRow& row, const TransferResult& r);

// Downloads, uploads again (into `scratch`, removed again) and compares
// with what the device should hold. Returns the first differing offset, or
// nullopt when all bytes agree. Throws Failure or Interrupted.
std::optional<size_t> verifyRow(Host& host, TransferObject& obj, const scan::models::Model& model, int index,
                                const std::string& file, const std::filesystem::path& scratch);

}  // namespace scanlink
