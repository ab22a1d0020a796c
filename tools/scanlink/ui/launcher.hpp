// The browser opened on the session without the token in any address or
// command line: a launcher page (security.hpp's launcherPage) written into
// a folder of the server's own (0700, the file 0600, removed with this
// object), which the browser is asked to open; its form posts the token
// to the server.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace scanlink::ui {

class Launcher {
public:
    Launcher() = default;
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Writes the launcher page posting `token` to `address` and asks the
    // system to open it; false, with the reason in `why`, when it could
    // not.
    bool open(std::string_view address, std::string_view token, std::string& why);
    // The launcher page written (empty before open()).
    const std::filesystem::path& page() const { return page_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path page_;
};

}  // namespace scanlink::ui
