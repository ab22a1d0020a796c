/*
 * Turns the shared model data into what the transfer objects use: table rows with fixed,
 * 0-terminated names and split addresses, and complete file heads. A head starts out all zero and
 * is filled from a constant template plus a type byte given by the caller, so bytes that are not
 * set stay 0.
 */
#include "profiles.hpp"

#include <cstring>

namespace ferrix {

namespace {

// Low byte first, whatever the host's byte order: 0x1234 is stored as 34 12.
void putWord(HeadBytes& h, size_t at, uint16_t v) noexcept {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

FileEntry fileEntry(const scan::models::FileRow& row) noexcept {
    FileEntry entry{};
    // string_view::copy adds no terminator; the limit of size - 1 and the zeroed entry provide it.
    row.name.copy(entry.name, sizeof entry.name - 1);
    row.ext.copy(entry.ext, sizeof entry.ext - 1);
    // Address 0x00021000 splits into 0x0002 and 0x1000; startAddress() joins them again.
    entry.addressHigh = row.address >> 16;
    entry.addressLow = row.address & 0xFFFFu;
    entry.regionSize = row.regionSize;
    entry.headLength = row.headLength;
    entry.headType = row.headType;
    entry.letter = row.letter;
    return entry;
}

// The K410 match code and info words spell "KERNEL", one character per word.
const HeadTemplate kK410Head{"K410-Kernel", 0x0001, 0x0007, {0x004B, 0x0045, 0x0052, 0x004E},
                             0x0045, 0x004C, 0x00000020};
const HeadTemplate kQ580Head{"Q580U", 0x0001, 0x0001, {0x0015, 0x0001, 0x0000, 0x0000},
                             0x0000, 0x0000, 0x00000000};

HeadBytes buildHead(const HeadTemplate& tpl, uint8_t headType) noexcept {
    HeadBytes h{};
    h[0] = 0x55;
    h[1] = 0xAA;
    std::memcpy(&h[2], "Velmor", 6);
    // Model text: the name, spaces up to 31 characters, a 0 in byte 39.
    std::memset(&h[head::kModel], ' ', head::kModelEnd - head::kModel - 1);
    // Copied without its 0 over the spaces, so the name may have at most 31 characters.
    std::memcpy(&h[head::kModel], tpl.model, std::strlen(tpl.model));
    h[head::kType] = headType;
    putWord(h, 44, tpl.infoWord0);
    putWord(h, 46, tpl.infoWord1);
    for (size_t i = 0; i < tpl.matchCode.size(); ++i) putWord(h, head::kMatchCode + 2 * i, tpl.matchCode[i]);
    putWord(h, 56, tpl.infoWord2);
    putWord(h, 58, tpl.infoWord3);
    putWord(h, head::kChecksum, static_cast<uint16_t>(tpl.bodyChecksum));
    putWord(h, head::kChecksum + 2, static_cast<uint16_t>(tpl.bodyChecksum >> 16));
    return h;
}

}  // namespace ferrix
