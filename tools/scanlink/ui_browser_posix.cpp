#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ui_browser.hpp"

extern char** environ;

namespace scanlink::ui {

bool openBrowser(const std::string& url, std::string& why) {
    // The address is one argument of its own: no shell sees it.
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        why = std::string("cannot start xdg-open: ") + std::strerror(rc);
        return false;
    }
    // xdg-open hands the address over and ends; it is waited for (a minute
    // at most) so that it leaves no zombie.
    std::thread([pid] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }).detach();
    return true;
}

}  // namespace scanlink::ui
