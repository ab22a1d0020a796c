// A disk that fails: loaded into scanlink with LD_PRELOAD, it makes reading
// the files whose names start with $SCAN_FAILING_READS fail with EIO, at
// the open of the stream ($SCAN_FAILING_READS_AT=open) or at each read
// (=read). Every other file reads as usual.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool failsAt(const char* where) {
    const char* at = getenv("SCAN_FAILING_READS_AT");
    return at != nullptr && strcmp(at, where) == 0;
}

bool named(const char* path) {
    const char* prefix = getenv("SCAN_FAILING_READS");
    if (prefix == nullptr || *prefix == 0 || path == nullptr) return false;
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    return strncmp(base, prefix, strlen(prefix)) == 0;
}

bool fdNamed(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return named(target);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether opening an existing file of that name to read fails.
bool refuseOpen(const char* path, const char* mode) {
    struct stat st {};
    if (failsAt("open") && mode != nullptr && mode[0] == 'r' && named(path) && stat(path, &st) == 0) {
        errno = EIO;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (failsAt("read") && fdNamed(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
    static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return refuseOpen(path, mode) ? nullptr : real(path, mode);
}

__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
    static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return refuseOpen(path, mode) ? nullptr : real(path, mode);
}

}  // extern "C"
