/*
 * Makes the session token and can leave it in a file, reads the token a scraper must send, and
 * words the address for printing. The two token functions return an empty string on failure with a
 * sentence in `error`; on success they leave `error` untouched, so the empty result is what tells
 * a caller of failure.
 */
#include "ui/token_file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "sys/host.hpp"
#include "ui/security.hpp"

namespace scanlink::ui {

namespace fs = std::filesystem;

std::string sessionToken(const std::string& tokenFile, std::string& error) {
    std::string token = newToken();
    if (tokenFile.empty()) return token;
    const fs::path file = pcPath(tokenFile);
    std::random_device random;
    // The new file lies beside the target, so the rename stays in one directory and readers find
    // the old token or the new one, not half of one. The random suffix keeps two runs from meeting
    // on one name.
    const fs::path temporary = file.string() + ".new-" + std::to_string(random()) + std::to_string(random());
    std::FILE* out = std::fopen(temporary.string().c_str(), "wx");  // never one that exists
    if (out == nullptr) {
        error = "--token-file " + tokenFile + ": cannot write " + temporary.string() + ": " +
                std::generic_category().message(errno);
        return {};
    }
    std::error_code ec;
    // Closed to others before the token is in it.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, ec);
    const std::string line = token + "\n";
    // If the permissions could not be set, `ec` skips the write and the token never reaches the
    // disk.
    const bool written = !ec && std::fwrite(line.data(), 1, line.size(), out) == line.size();
    const bool closed = std::fclose(out) == 0;
    if (written && closed) fs::rename(temporary, file, ec);
    if (!written || !closed || ec) {
        error = "--token-file " + tokenFile + ": cannot write it" + (ec ? ": " + ec.message() : std::string());
        // This call overwrites `ec`, so the message above has to be built first.
        fs::remove(temporary, ec);
        return {};
    }
    return token;
}

std::string metricsToken(const std::string& file, std::string& error) {
    const std::string name = std::string("--metrics-token-file ").append(file);
    const fs::path path = pcPath(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = name + ": no such file";
        return {};
    }
    if (othersMayRead(path)) {
        error = name + ": every user of this machine may read it, as a secret stored in the clear for everyone; "
                       "take their reading away first (chmod o-r " + file + ")";
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // An empty file fails getline with eof set; it passes here and is reported below as holding no
    // token.
    if (!in || (!std::getline(in, line) && !in.eof())) {
        error = name + ": cannot read it";
        return {};
    }
    const char* kSpace = " \t\r\n\v\f";
    const size_t first = line.find_first_not_of(kSpace);
    const std::string token =
        first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(kSpace) - first + 1);
    if (token.empty()) error = name + ": no token in its first line";
    return token;
}

std::string shownAddress(const std::string& url, const std::string& tokenFile) {
    if (tokenFile.empty()) return url;
    // Without a query this is npos, and substr then keeps the whole address.
    const size_t query = url.find("?token=");
    return url.substr(0, query) + " (open it with ?token= and the token in " + tokenFile + ")";
}

}  // namespace scanlink::ui
