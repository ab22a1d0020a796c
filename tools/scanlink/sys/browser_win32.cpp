#include "sys/browser.hpp"

#include <windows.h>
#include <shellapi.h>

namespace scanlink::ui {

bool openBrowser(const std::string& url, std::string& why) {
    // The address is ASCII (the loopback address, a port and a hex token).
    const std::wstring wide(url.begin(), url.end());
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        why = "the system could not open the default browser (ShellExecute " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

}  // namespace scanlink::ui
