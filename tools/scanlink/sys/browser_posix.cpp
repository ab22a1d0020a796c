#include "sys/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace scanlink::ui {

bool canOpenBrowser(std::string& why) {
    // Without a graphical session xdg-open would fall back to a text
    // browser in this terminal, or fail noisily.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0)) {
        why = "no graphical session here";
        return false;
    }
    return true;
}

bool openBrowser(const std::filesystem::path& page, std::string& why) {
    if (!canOpenBrowser(why)) return false;
    // The file is one argument of its own: no shell sees it. xdg-open's
    // own output goes nowhere; whether it worked is said below.
    std::string program = "xdg-open";
    std::string address = page.string();
    char* argv[] = {program.data(), address.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "xdg-open", &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        why = std::string("cannot start xdg-open: ") + std::strerror(rc);
        return false;
    }
    // xdg-open hands the address over and ends; it is waited for (a minute
    // at most) so that it leaves no zombie, and a failure is said.
    std::thread([pid] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            std::fprintf(stderr, "scanlink: xdg-open could not open a browser; open the address above in one\n");
    }).detach();
    return true;
}

}  // namespace scanlink::ui
