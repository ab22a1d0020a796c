#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

std::vector<std::string> listPorts() {
    std::vector<std::string> ports;
    for (const char* pattern : {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        glob_t g{};
        if (::glob(pattern, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) ports.emplace_back(g.gl_pathv[i]);
        ::globfree(&g);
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

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace scanlink
