#include <dlfcn.h>
#include <glob.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host.hpp"
#include "scan_ports.hpp"

namespace scanlink {

namespace {

class PosixLibrary final : public Library {
public:
    explicit PosixLibrary(void* handle) : handle_(handle) {}
    ~PosixLibrary() override { ::dlclose(handle_); }
    void* symbol(const char* name) const override { return ::dlsym(handle_, name); }

private:
    void* handle_;
};

}  // namespace

std::unique_ptr<Library> loadLibrary(const std::filesystem::path& path, std::string& error) {
    // The libraries stay mapped until the process ends: Wirelane keeps its
    // process-wide link state (and an open port) for its whole life in the
    // process, which an unload would cut off.
    //
    // A build tree has them beside the program; an installed program finds
    // them by soname alone, through its run path (the library folder) or
    // the system's loader.
    std::error_code ec;
    const std::string file = std::filesystem::exists(path, ec) ? path.string() : path.filename().string();
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : "cannot load " + path.string();
        return nullptr;
    }
    return std::make_unique<PosixLibrary>(handle);
}

std::filesystem::path programDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

#ifndef SCAN_LIBRARY_SUFFIX
#define SCAN_LIBRARY_SUFFIX ".so"
#endif
// The soname, so that the runtime package alone is enough (the unversioned
// link belongs to the development files).
std::string libraryFileName(const std::string& base) { return "lib" + base + SCAN_LIBRARY_SUFFIX; }

std::vector<std::string> globPaths(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return paths;
}

std::vector<std::string> listPorts() {
    std::vector<std::string> ports;
    for (const char* pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        const std::vector<std::string> found = globPaths(pattern);
        ports.insert(ports.end(), found.begin(), found.end());
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::string portDevicePath(const std::string& name) {
    const std::string_view bare = scan::ports::withoutDevicePrefix(std::string_view(name));
    return bare.empty() ? std::string() : scan::ports::posixDevicePath(bare);
}

bool portExists(const std::string& name) {
    const std::string path = portDevicePath(name);
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::filesystem::path pcPath(const std::string& name) { return std::filesystem::path(name); }

std::filesystem::path makeOwnFolder(const std::string& prefix, std::string& error) {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    std::string pattern = (temp / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a folder in " + temp.string() + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

size_t terminalColumns(int fd) {
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace scanlink
