// What the device holds after a download: the prepared head followed by the
// file body, cut or zero-filled to the row's region. `verify` compares an
// upload with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scan_models.hpp"

namespace scanlink {

using Head = scan::models::Head;

// The body checksum of a PC file: the two's complement of the sum of the
// little-endian 32-bit words after its 64-byte head (a last partial word
// zero-filled); 0 for a file of 64 bytes or less.
uint32_t bodyChecksum(std::span<const uint8_t> file);

// The head that the download sends for `row` (index `index`): the program's
// own head, or for a data file the device program's head with the row's
// letter and head type; the body checksum filled in. Null when a data
// file has no device program head to take.
std::optional<Head> preparedHead(std::span<const uint8_t> file, const scan::models::FileRow& row, int index,
                                 const std::optional<Head>& deviceProgramHead);

// The region as the device stores it: the file cut or zero-filled to the
// region, its first min(headLength, 64) bytes replaced by the prepared head.
std::vector<uint8_t> expectedImage(std::span<const uint8_t> file, const scan::models::FileRow& row,
                                   const Head& prepared);

// The first offset at which an upload `got` differs from the `expected`
// image (the shorter one's length when one is the other's beginning), or
// nullopt when they are the same bytes.
std::optional<size_t> firstDifference(std::span<const uint8_t> expected, std::span<const uint8_t> got);

}  // namespace scanlink
