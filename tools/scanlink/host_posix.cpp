#include <dlfcn.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "host.hpp"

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
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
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

std::string libraryFileName(const std::string& base) { return "lib" + base + ".so"; }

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
    // Wirelane's naming rule: an optional "\\.\" prefix; a name that starts
    // with '/' is a path; "COMn" is /dev/ttyS(n-1); any other name lives
    // under /dev.
    std::string bare = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    if (bare.empty()) return {};
    if (bare[0] == '/') return bare;
    if (bare.size() > 3 && bare.size() <= 13 && (bare[0] | 0x20) == 'c' && (bare[1] | 0x20) == 'o' &&
        (bare[2] | 0x20) == 'm' && bare[3] != '0' && bare.find_first_not_of("0123456789", 3) == std::string::npos)
        return "/dev/ttyS" + std::to_string(std::stoull(bare.substr(3)) - 1);
    return "/dev/" + bare;
}

bool portExists(const std::string& name) {
    const std::string path = portDevicePath(name);
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace scanlink
