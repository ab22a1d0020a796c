/*
 * Does the durable write with Win32 handles: the file is created, filled in chunks and flushed,
 * and a write-through move then gives it its final name. That move also covers the folder entry,
 * so the folder step has nothing to do. Failures carry the system's own message text in `error`.
 */
#include "sys/durable.hpp"

#include <windows.h>

#include <algorithm>

namespace scanlink {

namespace {

std::string systemText(DWORD code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast of &text and the LocalFree below.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) ::LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

}  // namespace

bool writeNewFileSynced(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string& error) {
    // Share mode 0 keeps others from opening the file until the handle is closed.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "cannot make " + path.string() + ": " + systemText(::GetLastError());
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit count, so the data goes in pieces of at most 1 MiB: 2.5 MiB is
        // written as 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            error = "cannot write " + path.string() + ": " + systemText(::GetLastError());
            ok = false;
            break;
        }
        done += written;
    }
    if (ok && !::FlushFileBuffers(h)) {
        error = "cannot flush " + path.string() + " to disk: " + systemText(::GetLastError());
        ok = false;
    }
    ::CloseHandle(h);
    // The handle must be closed by now: while it is open without delete sharing, DeleteFileW
    // fails.
    if (!ok) ::DeleteFileW(path.c_str());
    return ok;
}

bool syncFolder(const std::filesystem::path&, std::string&) { return true; }

PlaceOutcome placeWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                   std::string& error) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails for a name that is
    // taken; write-through returns once the new name is on disk.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return PlaceOutcome::Placed;
    // Read at once, since a later system call may overwrite the code.
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return PlaceOutcome::Taken;
    error = "cannot name " + to.string() + ": " + systemText(code);
    return PlaceOutcome::Failed;
}

}  // namespace scanlink
