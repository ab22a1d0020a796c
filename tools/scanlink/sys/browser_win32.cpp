/*
 * Hands the page to the shell's "open" verb through ShellExecuteW; canOpenBrowser passes without
 * looking at anything, so a failure first shows in openBrowser.
 */
#include "sys/browser.hpp"

#include <windows.h>
#include <shellapi.h>

namespace scanlink::ui {

bool canOpenBrowser(std::string&) { return true; }

bool openBrowser(const std::filesystem::path& page, std::string& why) {
    const std::wstring wide = page.wstring();
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW gives a value above 32 on success; 32 and below are error codes.
    if (result <= 32) {
        why = "the system could not open the default browser (ShellExecute " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

}  // namespace scanlink::ui
