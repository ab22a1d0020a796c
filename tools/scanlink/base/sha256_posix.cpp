// SHA-256 through OpenSSL's libcrypto (EVP interface).

#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace scanlink {
namespace {

// Lets a unique_ptr release the context, so the early returns in sha256Hex and sha256File free it
// too.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Closes the descriptor on each way out of sha256File. A negative one, from a failed open, is left
// alone.
struct FdClose {
    int fd;
    ~FdClose() {
        if (fd >= 0) ::close(fd);
    }
};

// Null stands for both failures, a context that cannot be allocated and a digest that cannot be
// started, so callers test one thing.
Context startContext() {
    Context context(EVP_MD_CTX_new());
    if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
    return context;
}

// An empty string means failure, since a digest gives 64 digits. The context takes no more data
// afterwards.
std::string finish(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) return {};
    return digestHex(digest, length);
}

} // namespace

std::string sha256Hex(const void* data, size_t size) {
    Context context = startContext();
    if (!context || EVP_DigestUpdate(context.get(), data, size) != 1) return {};
    return finish(context.get());
}

std::string sha256File(const std::filesystem::path& path, std::string& error) {
    error.clear();
    FdClose file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        error = std::strerror(errno);
        return {};
    }
    Context context = startContext();
    if (!context) {
        error = "SHA-256 is not available";
        return {};
    }
    std::vector<unsigned char> chunk(64 * 1024);
    for (;;) {
        ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
        if (got < 0) {
            // A signal that arrives before any byte was read is no failure: the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Taken before the return, whose cleanup calls close() and may change errno.
            error = std::strerror(errno);
            return {};
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(got)) != 1) {
            error = "SHA-256 failed";
            return {};
        }
    }
    std::string hex = finish(context.get());
    if (hex.empty()) error = "SHA-256 failed";
    return hex;
}

} // namespace scanlink
