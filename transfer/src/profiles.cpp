#include "profiles.hpp"

#include <cstring>

#include "link_codes.h"

namespace ferrix {

namespace {

static_assert(sizeof(FERRIX_K410_LINK_CODE) == kLinkCodeSize + 1, "the K410 link code has 8 characters");
static_assert(sizeof(FERRIX_Q580_LINK_CODE) == kLinkCodeSize + 1, "the Q580 link code has 8 characters");

constexpr FileEntry kK410Files[] = {
    {"KERNEL  ", "EXE", 0x0800, 0x3000, 0x14000, 128, 0x80},
};

constexpr FileEntry kQ580Files[] = {
    {"Q580    ", "EXE", 0x0800, 0x4000, 0x3A000, 64, 0x80},
    {"Q580T   ", "DAT", 0x0803, 0xE000, 0x800, 64, 0x93},
    {"Q580U   ", "DAT", 0x0803, 0xE800, 0x800, 64, 0x92},
    {"Q580B   ", "DAT", 0x0803, 0xF000, 0x800, 64, 0x91},
    {"Q580S   ", "DAT", 0x0803, 0xF800, 0x800, 64, 0x90},
};

void putWord(HeadBytes& h, size_t at, uint16_t v) noexcept {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

const ModelProfile kK410Profile{u"K410", FERRIX_K410_LINK_CODE, kK410Files};
const ModelProfile kQ580Profile{u"Q580", FERRIX_Q580_LINK_CODE, kQ580Files};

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
