/*
 * Keeps UTF-16 text in reference-counted heap blocks behind a C interface, and converts text
 * between UTF-16 and UTF-8. A new block starts with one reference; TextAddRef and TextRelease move
 * the count, and the last release goes through the function pointer stored in the block. A null
 * ScanText reads as empty text. The conversions share two loops, encodeUtf8 and decodeUtf8; the
 * public functions select how these treat input with no exact form: replace it, fail, or escape
 * it.
 */
#include "text.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The units sit directly behind the header in the same allocation, so a single free releases both.
char16_t* unitsOf(ScanTextBlock* block) { return reinterpret_cast<char16_t*>(block + 1); }

void SCAN_CALL freeBlock(ScanTextBlock* block) { std::free(block); }

ScanText createText(const char16_t* chars, uint32_t length) noexcept {
    // Null is returned for empty input as well as for a failed allocation, so a caller that must
    // tell them apart has to test for empty first, as Text::from does.
    if (chars == nullptr || length == 0) return nullptr;
    // The extra unit is the terminator: 3 units take the header plus 8 bytes. Widening before
    // adding 1 keeps the sum from wrapping in 32 bits where size_t is larger.
    const size_t bytes = sizeof(ScanTextBlock) + (size_t{length} + 1) * sizeof(char16_t);
    auto* block = static_cast<ScanTextBlock*>(std::malloc(bytes));
    if (block == nullptr) return nullptr;
    block->refs = 1;
    block->length = length;
    // Pairs this malloc with the free of the same runtime, whichever module drops the last
    // reference.
    block->release = &freeBlock;
    std::memcpy(unitsOf(block), chars, size_t{length} * sizeof(char16_t));
    unitsOf(block)[length] = u'\0';
    return block;
}

}  // namespace

SCAN_API ScanText SCAN_CALL TextCreate(const char16_t* chars, int32_t length) {
    if (chars == nullptr) return nullptr;
    // A negative length means the text is 0-terminated and is measured here; an explicit length is
    // copied as given, embedded zeros included.
    if (length < 0) {
        length = 0;
        while (chars[length] != u'\0' && length < INT32_MAX) ++length;
    }
    return createText(chars, static_cast<uint32_t>(length));
}

SCAN_API ScanText SCAN_CALL TextAddRef(ScanText text) {
    // Relaxed order is enough because the caller already holds a reference, so the block cannot
    // vanish during the increment.
    if (text != nullptr) std::atomic_ref<uint32_t>(text->refs).fetch_add(1, std::memory_order_relaxed);
    return text;
}

SCAN_API void SCAN_CALL TextRelease(ScanText text) {
    if (text == nullptr) return;
    // fetch_sub returns the old count, so 1 marks the last reference. The acquire-release order
    // makes other threads' earlier use of the block complete before it is freed.
    if (std::atomic_ref<uint32_t>(text->refs).fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        text->release != nullptr)
        text->release(text);
}

SCAN_API const char16_t* SCAN_CALL TextChars(ScanText text) {
    return text == nullptr ? u"" : unitsOf(text);
}

SCAN_API int32_t SCAN_CALL TextLength(ScanText text) {
    return text == nullptr ? 0 : static_cast<int32_t>(text->length);
}

namespace scan {

Text Text::from(std::u16string_view units) {
    if (units.empty()) return Text();
    // Empty input has already returned, so null here can only mean that memory ran out.
    ScanText t = createText(units.data(), static_cast<uint32_t>(units.size()));
    if (t == nullptr) throw std::bad_alloc();
    return Text(t);
}

std::string Text::utf8() const { return toUtf8(view()); }

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool isHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Does not check cp: a surrogate gets a three-byte form, which escape mode relies on. U+DC80
// becomes ED B2 80.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void appendUtf16(std::u16string& out, uint32_t cp) {
    if (cp >= 0x10000) {
        // The remaining 20 bits are split into two halves: U+1F600 leaves 0xF600, giving D83D and
        // DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

// What to do with what has no exact form in the other encoding.
enum class Unpaired { replace, fail, escape };

// UTF-16 to UTF-8; false on an unpaired surrogate with `fail`; `replace`
// writes U+FFFD for it, `escape` its own three-byte form.
bool encodeUtf8(std::u16string_view units, std::string& out, Unpaired mode) {
    out.clear();
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t cp = units[i];
        if (isHighSurrogate(cp) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
            // The output may already hold a converted prefix here; exactUtf8 discards it.
            if (mode == Unpaired::fail) return false;
            if (mode == Unpaired::replace) cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return true;
}

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0.
size_t decodeOne(std::string_view s, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // C0 and C1 could only start overlong forms and F5 upward would exceed U+10FFFF, so they count
    // as invalid, as do stray continuation bytes.
    const size_t need = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 && b0 < 0xF0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
    if (need == 0 || i + need > s.size()) return 0;
    // Keeps the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for 2, 3 and 4 bytes.
    uint32_t v = b0 & (0xFFu >> (need + 1));
    for (size_t k = 1; k < need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b & 0x3Fu);
    }
    const uint32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
    // Well-formed bits can still be invalid: E0 80 80 is an overlong zero, F4 90 80 80 gives
    // 0x110000, and ED A0 80 gives a surrogate. cp stays untouched on refusal.
    if (v < minimum || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return need;
}

// The unpaired surrogate in three-byte form at s[i], or 0.
uint32_t encodedSurrogate(std::string_view s, size_t i) {
    if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
    return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

// UTF-8 to UTF-16; a byte that starts no valid sequence is replaced,
// refused, or (`escape`) kept as the unpaired surrogate U+DC00 + byte, where
// an unpaired surrogate in its three-byte form stands for itself. Escaping
// never makes a surrogate pair, so what was not UTF-8 stays unpaired.
bool decodeUtf8(std::string_view s, std::u16string& out, Unpaired mode) {
    out.clear();
    // Enough for the whole result, since no sequence yields more units than it has bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t n = decodeOne(s, i, cp);
        if (n == 0 && mode == Unpaired::escape) {
            const uint32_t u = encodedSurrogate(s, i);
            uint32_t next = 0;
            // A high one is lone before the end, a character or another high
            // one; a low one is lone unless a high one stands before it.
            const bool lone = isHighSurrogate(u) ? i + 3 == s.size() || decodeOne(s, i + 3, next) > 0 ||
                                                       isHighSurrogate(encodedSurrogate(s, i + 3))
                                                 : isLowSurrogate(u) && (out.empty() || !isHighSurrogate(out.back()));
            if (lone) {
                cp = u;
                n = 3;
            }
        }
        if (n == 0) {
            if (mode == Unpaired::fail) return false;
            // Bytes below 0x80 always decode, so the escapes lie in U+DC80 to U+DCFF.
            cp = mode == Unpaired::escape ? 0xDC00u + static_cast<unsigned char>(s[i]) : kReplacement;
        }
        appendUtf16(out, cp);
        // After an invalid byte only that byte is skipped, so decoding resumes at the next one: E2
        // 82 41 in replace mode gives two U+FFFD and then A.
        i += n == 0 ? 1 : n;
    }
    return true;
}

}  // namespace

std::string toUtf8(std::u16string_view units) {
    std::string out;
    encodeUtf8(units, out, Unpaired::replace);
    return out;
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    decodeUtf8(utf8, out, Unpaired::replace);
    return out;
}

// Empty input gives an empty string, not nullopt.
std::optional<std::string> exactUtf8(std::u16string_view units) {
    std::string out;
    if (!encodeUtf8(units, out, Unpaired::fail)) return std::nullopt;
    return out;
}

std::optional<std::u16string> exactUtf16(std::string_view utf8) {
    std::u16string out;
    if (!decodeUtf8(utf8, out, Unpaired::fail)) return std::nullopt;
    return out;
}

std::string utf16ToBytes(std::u16string_view units) {
    std::string out;
    encodeUtf8(units, out, Unpaired::escape);
    return out;
}

std::u16string bytesToUtf16(std::string_view bytes) {
    std::u16string out;
    decodeUtf8(bytes, out, Unpaired::escape);
    return out;
}

}  // namespace scan
