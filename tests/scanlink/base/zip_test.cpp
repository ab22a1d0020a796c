// The zip writer: the CRC-32 against its check value, the bytes of a
// one-file archive against the format written out by hand, the layout's
// offsets for several entries, and what one archive cannot hold.
#include "base/zip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace scanlink::zip;

std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

TEST(Zip, Crc32CheckValueWholeAndInPieces) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32(text.data(), text.size()), 0xCBF43926u);
    const uint32_t first = crc32(text.data(), 4);
    EXPECT_EQ(crc32(text.data() + 4, 5, first), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
}

TEST(Zip, OneFileArchiveHasTheFormatsBytes) {
    const Layout zip({{"a.txt", 2, crc32("hi", 2), {2027, 1, 3, 14, 30, 6}}});
    const std::string local = bytes({0x50, 0x4B, 0x03, 0x04,  // local header
                                     0x0A, 0x00, 0x00, 0x00, 0x00, 0x00,  // version 1.0, no flags, stored
                                     0xC3, 0x73, 0x23, 0x5E,  // 14:30:06, 2027-01-03
                                     0xAC, 0x2A, 0x93, 0xD8,  // CRC-32 of "hi"
                                     0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // sizes
                                     0x05, 0x00, 0x00, 0x00}) + "a.txt";
    const std::string central = bytes({0x50, 0x4B, 0x01, 0x02, 0x0A, 0x00,  // central record, made by 1.0
                                       0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC3, 0x73, 0x23, 0x5E,
                                       0xAC, 0x2A, 0x93, 0xD8, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                                       0x05, 0x00, 0x00, 0x00,  // name length, no extra
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // comment, disk, internal
                                       0x00, 0x00, 0x00, 0x00,  // external attributes
                                       0x00, 0x00, 0x00, 0x00}) + "a.txt";  // its local header at 0
    const std::string end = bytes({0x50, 0x4B, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00,
                                   0x01, 0x00, 0x01, 0x00,  // one entry, one in all
                                   0x33, 0x00, 0x00, 0x00,  // the directory: 51 bytes
                                   0x25, 0x00, 0x00, 0x00,  // at 37
                                   0x00, 0x00});
    EXPECT_EQ(zip.localHeader(0), local);
    EXPECT_EQ(zip.tail(), central + end);
    EXPECT_EQ(zip.size(), 35u + 2 + 51 + 22);
}

TEST(Zip, OffsetsFollowEachEntryAndANonAsciiNameIsFlaggedUtf8) {
    const std::string name = "collected/caf\xC3\xA9/Q580T.DAT";
    const Layout zip({{"x", 5, 1, {}}, {name, 1000, 2, {}}, {"y", 0, 0, {}}});
    // Entry 2's local header is at 30+1+5 + 30+name+1000.
    const std::string tail = zip.tail();
    const uint64_t third = 36 + 30 + name.size() + 1000;
    const std::string lastRecord = tail.substr(tail.size() - 22 - 46 - 1, 46);
    EXPECT_EQ(static_cast<unsigned char>(lastRecord[42]) | static_cast<unsigned char>(lastRecord[43]) << 8, third);
    EXPECT_EQ(zip.localHeader(1)[6], '\x00');
    EXPECT_EQ(zip.localHeader(1)[7], '\x08');  // bit 11: the name is UTF-8
    EXPECT_EQ(zip.localHeader(0)[7], '\x00');
    EXPECT_EQ(zip.size(), third + 30 + 1 + 3 * 46 + 1 + name.size() + 1 + 22);
}

TEST(Zip, WhatOneArchiveCannotHoldIsRefusedWithASentence) {
    struct Case {
        std::vector<Entry> entries;
        std::string words;
    };
    const std::vector<Case> cases = {
        {std::vector<Entry>(65536, Entry{"f", 1, 0, {}}), "65536 files are more than one zip holds (65535)"},
        {{{"big.bin", 0x100000000ull, 0, {}}}, "big.bin is larger than one zip holds (4 GiB)"},
        {{{"a", 0xC0000000ull, 0, {}}, {"b", 0x40000000ull, 0, {}}}, "the files come to more than one zip holds (4 GiB)"},
        {{{"", 1, 0, {}}}, "a file without a name cannot go into a zip"},
        {{{std::string(70000, 'n'), 1, 0, {}}}, "a file name longer than 65535 bytes"},
    };
    for (const Case& c : cases) {
        const auto refused = Layout::refusal(c.entries);
        ASSERT_TRUE(refused) << c.words;
        EXPECT_NE(refused->find(c.words), std::string::npos) << *refused;
    }
    EXPECT_FALSE(Layout::refusal(std::vector<Entry>(65535, Entry{"f", 1, 0, {}})));
    EXPECT_FALSE(Layout::refusal({{"a", 0xF0000000ull, 0, {}}}));
    EXPECT_FALSE(Layout::refusal({}));
}

}  // namespace
