#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "text.hpp"

namespace {

int g_freed = 0;
void SCAN_CALL countingFree(ScanTextBlock* block) {
    ++g_freed;
    std::free(block);
}

TEST(Text, CreateCopiesUnitsAndTerminates) {
    const char16_t src[] = u"COM3xyz";
    ScanText t = TextCreate(src, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TextLength(t), 4);
    EXPECT_EQ(std::u16string(TextChars(t)), u"COM3");
    TextRelease(t);

    ScanText whole = TextCreate(src, -1);
    EXPECT_EQ(TextLength(whole), 7);
    TextRelease(whole);
}

TEST(Text, NullAndEmptyAreTheEmptyText) {
    EXPECT_EQ(TextCreate(nullptr, 5), nullptr);
    EXPECT_EQ(TextCreate(u"abc", 0), nullptr);
    EXPECT_EQ(TextCreate(u"", -1), nullptr);
    EXPECT_EQ(TextLength(nullptr), 0);
    EXPECT_EQ(TextChars(nullptr)[0], u'\0');
    EXPECT_EQ(TextAddRef(nullptr), nullptr);
    TextRelease(nullptr);
}

TEST(Text, LastReleaseCallsTheBlocksOwnFreeFunction) {
    ScanText t = TextCreate(u"abc", -1);
    t->release = &countingFree;  // as a block made by another module
    g_freed = 0;
    EXPECT_EQ(TextAddRef(t), t);
    TextRelease(t);
    EXPECT_EQ(g_freed, 0);
    TextRelease(t);
    EXPECT_EQ(g_freed, 1);
}

TEST(Text, WrapperCountsReferences) {
    scan::Text a = scan::Text::from(u"K410");
    ScanText raw = a.get();
    {
        scan::Text b = a;  // copy adds
        EXPECT_EQ(raw->refs, 2u);
        scan::Text c = std::move(b);
        EXPECT_EQ(raw->refs, 2u);
        ScanText handed = c.newRef();
        EXPECT_EQ(raw->refs, 3u);
        scan::Text adopted = scan::Text::adopt(handed);  // callee side of a by-value text
    }
    EXPECT_EQ(raw->refs, 1u);
    EXPECT_EQ(a.view(), u"K410");
}

TEST(Text, ConcurrentReferencesBalance) {
    scan::Text t = scan::Text::from(u"shared");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&t] {
            for (int k = 0; k < 10000; ++k) scan::Text copy = t;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t.get()->refs, 1u);
}

TEST(Text, Utf8RoundTrip) {
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {u"Datei-\u00e4\u00f6\u00fc.bin", "Datei-\xc3\xa4\xc3\xb6\xc3\xbc.bin"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan::toUtf8(c.utf16), c.utf8);
        EXPECT_EQ(scan::toUtf16(c.utf8), c.utf16);
    }
    for (const auto& c : cases) {
        EXPECT_EQ(scan::exactUtf8(c.utf16), c.utf8);
        EXPECT_EQ(scan::exactUtf16(c.utf8), c.utf16);
        EXPECT_EQ(scan::bytesToUtf16(c.utf8), c.utf16);
    }
    // Texts for people: what has no exact form shows as U+FFFD.
    EXPECT_EQ(scan::toUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
    EXPECT_EQ(scan::toUtf16("\xff"), u"\ufffd");
    EXPECT_EQ(scan::toUtf16("\xc0\xaf"), u"\ufffd\ufffd");  // overlong form refused
}

// Names convert exactly or not at all: a name that another one would stand
// in for is refused.
TEST(TextConversion, NamesWithoutAnExactFormAreRefused) {
    const std::u16string unpaired[] = {
        std::u16string(u"caf") + char16_t(0xD800) + u".dat",  // high surrogate alone
        std::u16string(u"caf") + char16_t(0xDCE9) + u".dat",  // low surrogate alone
        std::u16string(1, char16_t(0xDBFF)),                  // at the end
        std::u16string{char16_t(0xDC00), char16_t(0xD800)},   // in the wrong order
    };
    for (const auto& u : unpaired) EXPECT_FALSE(scan::exactUtf8(u).has_value());
    const char* notUtf8[] = {"caf\xe9.dat", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"};
    for (const char* b : notUtf8) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(scan::exactUtf16(b).has_value());
        // Kept byte for byte as unpaired surrogates, which no exact conversion takes.
        const std::u16string kept = scan::bytesToUtf16(b);
        EXPECT_FALSE(scan::exactUtf8(kept).has_value());
    }
    EXPECT_EQ(scan::bytesToUtf16("caf\xe9.dat"), std::u16string(u"caf") + char16_t(0xDCE9) + u".dat");
    EXPECT_EQ(scan::bytesToUtf16("\xe2\x82\xc3\xa4"), (std::u16string{char16_t(0xDCE2), char16_t(0xDC82), u'\u00e4'}));
    // Encoded surrogates that would pair up, or a surrogate before an escaped
    // byte, stay bytes: no pair comes out of what was not UTF-8.
    EXPECT_EQ(scan::bytesToUtf16("\xed\xa0\xbd\xed\xb8\x80"),
              (std::u16string{char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDCBD), char16_t(0xDE00)}));
    EXPECT_EQ(scan::bytesToUtf16("\xed\xa0\x80\xff"), (std::u16string{char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDC80), char16_t(0xDCFF)}));
}

// A Windows argument crosses a byte string and comes back unit for unit,
// unpaired surrogates included.
TEST(TextConversion, WideArgumentsSurviveTheByteForm) {
    const std::u16string texts[] = {
        u"plain.dat", u"d\u00e4t\u00e4 \u20ac.bin", u"\U0001F600",
        std::u16string(u"caf") + char16_t(0xD800) + u".dat",
        std::u16string(u"caf") + char16_t(0xDCE9),
        std::u16string{char16_t(0xDBFF), char16_t(0xDBFF), u'x', char16_t(0xDC00)},
    };
    for (const auto& t : texts) EXPECT_EQ(scan::bytesToUtf16(scan::utf16ToBytes(t)), t);
}

}  // namespace
