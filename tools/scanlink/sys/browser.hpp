// Opening the user's default browser on a page of this machine (a file):
// xdg-open on Linux, ShellExecuteW on Windows. One file per platform.
#pragma once

#include <filesystem>
#include <string>

namespace scanlink::ui {

// Whether a browser can be opened here (on Linux: a graphical session);
// the reason in `why` when not.
bool canOpenBrowser(std::string& why);

// Asks the system to open the file `page` in the browser; false, with the
// reason in `why`, when it could not even be asked.
bool openBrowser(const std::filesystem::path& page, std::string& why);

}  // namespace scanlink::ui
