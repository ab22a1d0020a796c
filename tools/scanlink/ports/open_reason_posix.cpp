// Why a port could not be opened, on POSIX: errno, the processes that hold
// the device open (/proc/*/fd and the UUCP-style lock files), and the
// group that owns the device.

#include "ports/open_reason.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sys/host.hpp"

namespace scanlink {

namespace {

// The command name of a process, from /proc/PID/comm; empty when unreadable.
std::string programOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool isNumber(const char* text) {
    if (*text == 0) return false;
    for (const char* c = text; *c != 0; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// Whether descriptor `fd` of process `pid` was opened for reading, from
// the flags in /proc/PID/fdinfo/FD (octal); true when they cannot be read.
bool openForReading(const std::string& pid, const char* fd) {
    std::ifstream in("/proc/" + pid + "/fdinfo/" + fd);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("flags:", 0) == 0) return (std::strtoul(line.c_str() + 6, nullptr, 8) & O_ACCMODE) != O_WRONLY;
    return true;
}

// How the process `pid` holds the character device `device`: not at all,
// open, or open for reading (on any of its descriptors).
enum class Hold { None, Open, Reads };
Hold holds(const std::string& pid, dev_t device) {
    const std::string dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) return Hold::None;  // gone, or another user's process
    Hold found = Hold::None;
    while (const dirent* e = ::readdir(fds)) {
        if (!isNumber(e->d_name)) continue;
        struct stat st{};
        if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
            found = Hold::Open;
            if (openForReading(pid, e->d_name)) {
                found = Hold::Reads;
                break;
            }
        }
    }
    ::closedir(fds);
    return found;
}

// The process named in the port's lock file, if that process still runs.
// The file holds the process id in ASCII (or, from old programs, as a
// binary int).
long lockHolder(const std::string& path) {
    const std::string base = path.substr(path.find_last_of('/') + 1);
    for (const char* dir : {"/var/lock/", "/run/lock/"}) {
        std::ifstream in(dir + ("LCK.." + base), std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        long pid = 0;
        const auto digits = text.find_first_of("0123456789");
        if (text.size() == sizeof(int) && digits != 0) {
            int binary = 0;
            std::memcpy(&binary, text.data(), sizeof binary);
            pid = binary;
        } else if (digits != std::string::npos) {
            pid = std::strtol(text.c_str() + digits, nullptr, 10);
        }
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return pid;
    }
    return 0;
}

// Whether the user running this program is listed in group `gid`, and
// whether this process already has that group.
bool inGroupDatabase(gid_t gid) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool processHasGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string permissionReason(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "no permission to open " + path;
    const group* g = ::getgrgid(st.st_gid);
    if (g == nullptr || st.st_gid == 0)
        return "no permission: ask for read and write access to " + path + " (or run as its owner)";
    const std::string name = g->gr_name;
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return "no permission: " + path + " does not let its group '" + name + "' read and write it";
    if (processHasGroup(st.st_gid))
        return "no permission, although this process is in the group '" + name + "' that owns " + path;
    if (inGroupDatabase(st.st_gid))
        return "no permission: you were added to the group '" + name +
               "', which takes effect from your next login: log in again (or start a shell with 'newgrp " +
               name + "')";
    return "no permission: join the group '" + name + "' that owns " + path + " (sudo usermod -aG " + name +
           " $USER), then log in again";
}

}  // namespace

PortProblem classifyPortError(int systemError) {
    if (systemError == 0) return PortProblem::None;
    if (systemError == ENOENT || systemError == ENODEV || systemError == ENXIO || systemError == ENOTDIR)
        return PortProblem::Missing;
    if (systemError == EBUSY || systemError == EWOULDBLOCK) return PortProblem::InUse;
    if (systemError == EACCES || systemError == EPERM || systemError == EROFS) return PortProblem::NoPermission;
    if (systemError == EINVAL) return PortProblem::Settings;
    return PortProblem::Other;
}

bool portWentAway(int systemError) { return systemError == EIO || systemError == ENODEV || systemError == ENXIO; }

std::string systemErrorText(int systemError) { return std::strerror(systemError); }

std::vector<PortHolder> portHolders(const std::string& port) {
    std::vector<PortHolder> holders;
    const std::string path = portDevicePath(port);
    struct stat target{};
    if (path.empty() || ::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return holders;
    const long self = static_cast<long>(::getpid());

    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(proc)) {
            if (!isNumber(e->d_name)) continue;
            const long pid = std::strtol(e->d_name, nullptr, 10);
            if (pid == self) continue;
            const Hold hold = holds(e->d_name, target.st_rdev);
            if (hold != Hold::None) holders.push_back({pid, programOf(pid), hold == Hold::Reads});
        }
        ::closedir(proc);
    }
    const long locker = lockHolder(path);
    if (locker > 0 && locker != self &&
        std::none_of(holders.begin(), holders.end(), [&](const PortHolder& h) { return h.pid == locker; }))
        holders.push_back({locker, programOf(locker), true});  // a locker is taken to read what it locked
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

// The processes with a lock on the file, from /proc/locks: lines such as
// "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF" (the device's major and
// minor numbers in hex, the inode in decimal); a waiting lock ("1: -> FLOCK
// ...") holds nothing.
std::vector<PortHolder> fileHolders(const std::filesystem::path& path) {
    std::vector<PortHolder> holders;
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return holders;
    const long self = static_cast<long>(::getpid());
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, mode, access, where;  // access: READ or WRITE
        long pid = 0;
        if (!(words >> number >> kind) || kind == "->") continue;
        if (!(words >> mode >> access >> pid >> where)) continue;
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &devMajor, &devMinor, &inode) != 3) continue;
        if (inode != static_cast<unsigned long long>(target.st_ino) || devMajor != major(target.st_dev) ||
            devMinor != minor(target.st_dev))
            continue;
        if (pid <= 0 || pid == self ||
            std::any_of(holders.begin(), holders.end(), [&](const PortHolder& h) { return h.pid == pid; }))
            continue;
        holders.push_back({pid, programOf(pid), false});
    }
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

bool fileHeldByOther(const std::filesystem::path& path) { return !fileHolders(path).empty(); }

std::string portOpenReason(const std::string& port, int systemError) {
    const std::string path = portDevicePath(port);
    switch (classifyPortError(systemError)) {
        case PortProblem::None:
            return {};
        case PortProblem::Missing:
            return "it does not exist (" + path + "; is the scanner's cable plugged in?)";
        case PortProblem::InUse: {
            const auto holders = portHolders(port);
            if (!holders.empty()) return "another program is using it: " + describeHolders(holders);
            return "another program is using it (busy or locked; it may belong to another user: 'sudo fuser -v " +
                   path + "' names it)";
        }
        case PortProblem::NoPermission:
            return permissionReason(path);
        case PortProblem::Settings:
            return "its driver did not apply the line settings (is the baud rate more than the port can run?)";
        case PortProblem::Other:
            break;
    }
    return std::strerror(systemError);
}

}  // namespace scanlink
