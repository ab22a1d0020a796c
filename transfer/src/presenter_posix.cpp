// Messages on POSIX systems: the caption and message on standard error,
// then, when a person sits at the terminal, a wait for Enter.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "presenter.hpp"
#include "text.hpp"

namespace ferrix {

// The file name of the module that holds this code, without directories
// and without everything from its first dot on: "libferrix" for
// libferrix.so (and libferrix.so.1). The "lib" prefix is kept: it is part
// of the file name, as "Ferrix" is of Ferrix.dll.
const std::u16string& moduleCaption() {
    static const std::u16string caption = [] {
        Dl_info info{};
        std::string name = "libferrix";
        if (::dladdr(reinterpret_cast<void*>(&presentDefault), &info) != 0 && info.dli_fname != nullptr &&
            *info.dli_fname != '\0') {
            name = info.dli_fname;
            if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
            if (const size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.erase(dot);
        }
        return scan::toUtf16(name);
    }();
    return caption;
}

void presentDefault(std::u16string_view caption, std::u16string_view message) noexcept {
    try {
        std::fprintf(stderr, "%s: %s\n", scan::toUtf8(caption).c_str(), scan::toUtf8(message).c_str());
        std::fflush(stderr);
        if (::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {
            std::fputs("Press Enter to continue.", stderr);
            std::fflush(stderr);
            for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
            }
        }
    } catch (...) {
    }
}

}  // namespace ferrix
