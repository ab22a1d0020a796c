// C++ side of ScanText: a value wrapper that counts references itself, and
// UTF-16 <-> UTF-8 conversion for names that reach the operating system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "scan_api.h"

namespace scan {

// Owns one reference to a ScanText. Copying adds a reference, destruction
// releases it, so library code never counts by hand.
class Text {
public:
    Text() noexcept = default;
    // Takes over the reference that the caller holds (an argument passed by
    // value, or a freshly created text).
    static Text adopt(ScanText t) noexcept { return Text(t); }
    // A new text holding a copy of the units; throws std::bad_alloc when
    // memory runs out.
    static Text from(std::u16string_view units);

    Text(const Text& other) noexcept : t_(TextAddRef(other.t_)) {}
    Text(Text&& other) noexcept : t_(std::exchange(other.t_, nullptr)) {}
    Text& operator=(Text other) noexcept {
        std::swap(t_, other.t_);
        return *this;
    }
    ~Text() { TextRelease(t_); }

    // One more reference, for handing to a function that takes a text by value.
    ScanText newRef() const noexcept { return TextAddRef(t_); }
    // Gives up this wrapper's reference to the caller (a returned text).
    ScanText release() noexcept { return std::exchange(t_, nullptr); }
    ScanText get() const noexcept { return t_; }

    std::u16string_view view() const noexcept {
        return {TextChars(t_), static_cast<size_t>(TextLength(t_))};
    }
    const char16_t* c_str() const noexcept { return TextChars(t_); }
    bool empty() const noexcept { return TextLength(t_) == 0; }
    std::string utf8() const;

private:
    explicit Text(ScanText t) noexcept : t_(t) {}
    ScanText t_ = nullptr;
};

// For texts shown to people: UTF-16 to UTF-8 with an unpaired surrogate as
// U+FFFD, and UTF-8 to UTF-16 with an invalid sequence as U+FFFD.
std::string toUtf8(std::u16string_view units);
std::u16string toUtf16(std::string_view utf8);
// For names (files, ports): exact or nothing. Empty when the text holds an
// unpaired surrogate, or the bytes are not UTF-8 (overlong forms, encoded
// surrogates and values past U+10FFFF included).
std::optional<std::string> exactUtf8(std::u16string_view units);
std::optional<std::u16string> exactUtf16(std::string_view utf8);
// Names carried in byte strings (a program's arguments) without loss.
// bytesToUtf16 takes bytes as a POSIX system gives them: UTF-8 decoded, an
// unpaired surrogate in its three-byte form kept as itself, every other
// byte b kept as the unpaired surrogate U+DC00 + b; bytes that were not
// UTF-8 give a text that exactUtf8 refuses, never another valid name.
// utf16ToBytes is its inverse for any UTF-16 text (a Windows argument):
// UTF-8 with unpaired surrogates in their three-byte form.
std::u16string bytesToUtf16(std::string_view bytes);
std::string utf16ToBytes(std::u16string_view units);

}  // namespace scan
