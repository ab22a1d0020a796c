// A zip archive of stored (uncompressed) files, laid out before any byte of
// it is written so that it can be sent as it is made: each entry's local
// header and bytes, then the central directory and its end record. No
// ZIP64: at most 65535 entries, and every offset and size within 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scanlink::zip {

// The CRC-32 (the zip's and PNG's polynomial) of `size` bytes at `data`,
// carried on from `crc` (0 to begin).
uint32_t crc32(const void* data, size_t size, uint32_t crc = 0);

// The time an entry carries, as the zip writes it (MS-DOS form: from 1980,
// to two seconds).
struct DosTime {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct Entry {
    std::string name;  // '/' between folders; UTF-8 (flagged as such when not ASCII)
    uint64_t size = 0;
    uint32_t crc = 0;
    DosTime time = {};
};

class Layout {
public:
    // Why `entries` cannot go into one archive (too many, too large, a
    // name too long or empty), as a sentence; nothing when they can.
    static std::optional<std::string> refusal(const std::vector<Entry>& entries);
    // `entries` must pass refusal().
    explicit Layout(std::vector<Entry> entries);

    const std::vector<Entry>& entries() const { return entries_; }
    // The local header that goes before entry `i`'s bytes.
    std::string localHeader(size_t i) const;
    // The central directory and its end record, after the last entry.
    std::string tail() const;
    // The whole archive's size in bytes.
    uint64_t size() const { return tailOffset_ + tailSize_; }

private:
    std::vector<Entry> entries_;
    std::vector<uint64_t> offsets_;  // of each local header
    uint64_t tailOffset_ = 0;
    uint64_t tailSize_ = 0;
};

}  // namespace scanlink::zip
