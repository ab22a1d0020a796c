#include "ui/launcher.hpp"

#include <fstream>
#include <system_error>

#include "sys/browser.hpp"
#include "sys/host.hpp"
#include "ui/security.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;

Launcher::~Launcher() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

bool Launcher::open(std::string_view address, std::string_view token, std::string& why) {
    // No page with the token where no browser will read it.
    if (!canOpenBrowser(why)) return false;
    if (folder_.empty()) {
        // A folder only its owner can enter (makeOwnFolder).
        folder_ = makeOwnFolder("scanlink-open-", why);
        if (folder_.empty()) return false;
    }
    page_ = folder_ / "scanlink-ui.html";
    {
        // Made empty, readable by its owner alone, before the token is in it.
        std::ofstream out(page_, std::ios::binary | std::ios::trunc);
        std::error_code ec;
        fs::permissions(page_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        if (!out || ec) {
            why = "cannot write the page that opens the browser in " + folder_.string();
            return false;
        }
        out << launcherPage(address, token);
        out.close();
        if (!out) {
            why = "cannot write the page that opens the browser in " + folder_.string();
            return false;
        }
    }
    return openBrowser(page_, why);
}

}  // namespace scanlink::ui
