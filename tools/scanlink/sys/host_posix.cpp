/*
 * Answers the host's questions with POSIX calls and, for the program's own path, with Linux's
 * /proc. Port handling builds on itself: names are turned into device paths, which are then
 * checked with stat, while the list of ports comes from shell patterns. Most lookups report
 * failure by an empty, zero or false result; loading a library and making a folder also give a
 * reason in `error`.
 */
#include "sys/host.hpp"

#include <dlfcn.h>
#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "scan_ports.hpp"

namespace scanlink {

namespace {

// Owns one dlopen handle. As loadLibrary opens with RTLD_NODELETE, dlclose gives back the handle
// but the code stays mapped.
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
    // dlopen searches the run path and system folders only for a name without a slash, so a
    // missing "/opt/x/libwirelane.so.1" is tried as "libwirelane.so.1".
    const std::string file = std::filesystem::exists(path, ec) ? path.string() : path.filename().string();
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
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
// Used when the build defines no suffix; "wirelane" then gives "libwirelane.so".
#define SCAN_LIBRARY_SUFFIX ".so"
#endif
// The soname, so that the runtime package alone is enough (the unversioned
// link belongs to the development files).
std::string libraryFileName(const std::string& base) { return "lib" + base + SCAN_LIBRARY_SUFFIX; }

std::vector<std::string> globPaths(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t g{};
    // With flags 0 glob() sorts the matches itself. The strings belong to `g`, so they are copied
    // before globfree, and the zeroed `g` can be freed after a failure too.
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    return paths;
}

std::vector<std::string> listPorts() {
    std::vector<std::string> ports;
    std::vector<std::string> patterns = {"/dev/ttyS*"};
    for (const char* prefix : scan::ports::kUsbSerialKernelNames) patterns.push_back(std::string("/dev/") + prefix + "*");
    for (const std::string& pattern : patterns) {
        const std::vector<std::string> found = globPaths(pattern);
        ports.insert(ports.end(), found.begin(), found.end());
    }
    // Plain byte order over the merged patterns, so ttyS10 comes before ttyS2.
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
    // stat() follows links, so a link to a serial device counts, while a regular file or a folder
    // of that name does not.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::filesystem::path pcPath(const std::string& name) { return std::filesystem::path(name); }

bool othersMayRead(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

std::filesystem::path makeOwnFolder(const std::string& prefix, std::string& error) {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // name of the folder made.
    std::string pattern = (temp / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a folder in " + temp.string() + ": " + std::strerror(errno);
        return {};
    }
    return pattern;
}

long currentProcessId() { return static_cast<long>(::getpid()); }

// Signal 0 sends nothing and only checks the target. EPERM means the process exists under another
// user, so ESRCH alone counts as gone. Zero and negative ids are refused first because kill()
// takes them for process groups.
bool processGone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

size_t terminalColumns(int fd) {
    winsize size{};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::filesystem::path userDataDir() {
    // A relative XDG_DATA_HOME is ignored, as the XDG rules ask.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == 0) {
        // Without HOME, the home folder comes from the password entry of the effective user.
        const passwd* pw = ::getpwuid(::geteuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == 0) return {};
    return std::filesystem::path(home) / ".local" / "share";
}

std::string stationName() {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so a name cut short still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string loginName() {
    char name[256] = {};
    // getlogin_r can fail in a process without a terminal, such as a service; the password entry
    // and then USER follow.
    if (::getlogin_r(name, sizeof name) == 0 && name[0] != 0) return name;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

int utcOffsetMinutes(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return 0;
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes, or +5:30.
    return static_cast<int>(local.tm_gmtoff / 60);
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) return {};
    return local;
}

}  // namespace scanlink
