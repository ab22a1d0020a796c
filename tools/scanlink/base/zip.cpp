/*
 * Computes where each part of a stored zip goes and builds its headers as byte strings; the files'
 * own bytes never pass through here. A caller asks refusal() first, constructs a Layout, then
 * sends localHeader(i) and entry i's bytes for each entry in order, and tail() last. The offsets
 * fixed in the constructor hold only if exactly that is sent. Size and CRC stand in the header
 * before the data, so both must be known beforehand.
 */
#include "base/zip.hpp"

#include <array>

namespace scanlink::zip {

namespace {

// Built at compile time: entry n is the CRC remainder of the single byte n, with the polynomial in
// its bit-reversed form.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

constexpr uint64_t kLimit = 0xFFFFFFFFu;   // every offset and size: 32 bits
constexpr size_t kMostEntries = 0xFFFF;    // the end record's count: 16 bits
// The fixed parts without the name: common() writes 26 bytes, to which the local header adds 4 and
// the directory record 20.
constexpr size_t kLocalHead = 30, kCentralHead = 46, kEndRecord = 22;
constexpr uint16_t kVersion = 10;  // 1.0: stored files, no folders of their own
constexpr uint16_t kUtf8Name = 0x0800;

// Zip numbers are little-endian, written byte by byte so that the host's own byte order does not
// matter.
void put16(std::string& out, uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}

uint16_t flags(const Entry& e) {
    for (unsigned char c : e.name)
        if (c >= 0x80) return kUtf8Name;
    return 0;
}
// 13:45:30 becomes 13 << 11 | 45 << 5 | 15 = 28079; an odd second is rounded down.
uint16_t dosTime(const DosTime& t) { return static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2)); }
uint16_t dosDate(const DosTime& t) {
    // The year has 7 bits, counted from 1980, so years outside 1980 to 2107 are moved to the
    // nearer end.
    const int year = t.year < 1980 ? 0 : t.year > 2107 ? 127 : t.year - 1980;
    return static_cast<uint16_t>((year << 9) | (t.month << 5) | t.day);
}

// What the local header and the central directory's record share, from
// "version needed" to the extra field's length.
void common(std::string& out, const Entry& e) {
    put16(out, kVersion);
    put16(out, flags(e));
    put16(out, 0);  // stored
    put16(out, dosTime(e.time));
    put16(out, dosDate(e.time));
    put32(out, e.crc);
    put32(out, e.size);  // compressed: the same
    put32(out, e.size);
    put16(out, e.name.size());
    put16(out, 0);  // no extra field
}

}  // namespace

uint32_t crc32(const void* data, size_t size, uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The inversion on entry undoes the one on return, so a CRC can be carried on over several
    // pieces. With size 0, `crc` comes back unchanged.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::optional<std::string> Layout::refusal(const std::vector<Entry>& entries) {
    if (entries.size() > kMostEntries)
        return std::to_string(entries.size()) + " files are more than one zip holds (65535)";
    uint64_t total = kEndRecord;
    for (const Entry& e : entries) {
        if (e.name.empty()) return std::string("a file without a name cannot go into a zip");
        if (e.name.size() > 0xFFFF) return "a file name longer than 65535 bytes cannot go into a zip: " + e.name.substr(0, 64) + "…";
        if (e.size > kLimit) return e.name + " is larger than one zip holds (4 GiB)";
        // The name counts twice, once in each header. One 100-byte file "a.txt" comes to 22 + 30 +
        // 46 + 10 + 100 = 208 bytes, which is also what size() gives.
        total += kLocalHead + kCentralHead + 2 * e.name.size() + e.size;
        if (total > kLimit) return std::string("the files come to more than one zip holds (4 GiB)");
    }
    return std::nullopt;
}

Layout::Layout(std::vector<Entry> entries) : entries_(std::move(entries)) {
    uint64_t at = 0;
    for (const Entry& e : entries_) {
        offsets_.push_back(at);
        at += kLocalHead + e.name.size() + e.size;
    }
    tailOffset_ = at;
    tailSize_ = kEndRecord;
    for (const Entry& e : entries_) tailSize_ += kCentralHead + e.name.size();
}

std::string Layout::localHeader(size_t i) const {
    // at() throws std::out_of_range for an index past the last entry.
    const Entry& e = entries_.at(i);
    std::string out;
    put32(out, 0x04034b50);
    common(out, e);
    out += e.name;
    return out;
}

std::string Layout::tail() const {
    std::string out;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        put32(out, 0x02014b50);
        put16(out, kVersion);  // made by: MS-DOS attributes, 1.0
        common(out, e);
        put16(out, 0);  // no comment
        put16(out, 0);  // disk 0
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, offsets_[i]);
        out += e.name;
    }
    // Measured before the end record is appended, because that record states the size of the
    // directory alone.
    const uint64_t directory = out.size();
    put32(out, 0x06054b50);
    put16(out, 0);  // this disk
    put16(out, 0);  // the directory's disk
    put16(out, entries_.size());
    put16(out, entries_.size());
    put32(out, directory);
    put32(out, tailOffset_);
    put16(out, 0);  // no comment
    return out;
}

}  // namespace scanlink::zip
