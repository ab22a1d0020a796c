/*
 * Builds command-line arguments and finds the program's own path through the Windows
 * wide-character calls.
 */
#include <windows.h>

#include <stdexcept>

#include "sys/process_win32.hpp"
#include "text.hpp"

namespace scanlink {

std::wstring quotedArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Counts a run of backslashes not yet written, since what follows decides their number: `a\"`
    // needs three before the quote, `a\b` keeps one.
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');  // before the closing quote
    out.push_back(L'"');
    return out;
}

std::wstring wideArgument(const std::string& bytes) {
    const std::u16string units = scan::bytesToUtf16(bytes);
    return std::wstring(units.begin(), units.end());
}

std::wstring ownPath() {
    // GetModuleFileNameW returns the buffer's size when it cuts the path, so a result that fills
    // the buffer counts as failure.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) throw std::runtime_error("cannot find this program's own path");
    path.resize(n);
    return path;
}

}  // namespace scanlink
