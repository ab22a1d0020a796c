// Opening the user's default browser at an address: xdg-open on Linux,
// ShellExecuteW on Windows. One file per platform.
#pragma once

#include <string>

namespace scanlink::ui {

// Asks the system to open `url`; false, with the reason in `why`, when it
// could not even be asked.
bool openBrowser(const std::string& url, std::string& why);

}  // namespace scanlink::ui
