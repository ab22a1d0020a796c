/*
 * Answers the host interface through Win32 calls: it loads a library and looks up its exports,
 * finds the program's folder, lists and checks serial ports, and tells whether standard error is a
 * console. Port names travel as narrow text and are widened or given the "\\.\" prefix only where
 * a call needs it. The functions share no state, and the port functions close the keys and handles
 * they open.
 */
#include <windows.h>

#include <algorithm>

#include "host.hpp"

namespace scanlink {

namespace {

// Holds one reference to the module, so an address from symbol() must not be used after this
// object is destroyed.
class Win32Library final : public Library {
public:
    explicit Win32Library(HMODULE module) : module_(module) {}
    ~Win32Library() override { ::FreeLibrary(module_); }
    void* symbol(const char* name) const override {
        return reinterpret_cast<void*>(::GetProcAddress(module_, name));
    }

private:
    HMODULE module_;
};

// "COM12" sorts after "COM2".
bool portLess(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// Keeps ASCII and turns each other UTF-16 unit into '?', so the result has one char per unit.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) out += static_cast<char>(*text < 0x80 ? *text : '?');
    return out;
}

}  // namespace

std::unique_ptr<Library> loadLibrary(const std::filesystem::path& path, std::string& error) {
    HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) {
        error = "cannot load " + path.string() + " (error " + std::to_string(::GetLastError()) + ")";
        return nullptr;
    }
    return std::make_unique<Win32Library>(module);
}

std::filesystem::path programDir() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // 0 is a failure, and a result that fills the buffer is a path cut short; both fall back to
    // the current folder.
    if (n == 0 || n >= std::size(buffer)) return std::filesystem::current_path();
    return std::filesystem::path(buffer).parent_path();
}

std::string libraryFileName(const std::string& base) { return base + ".dll"; }

std::vector<std::string> listPorts() {
    std::vector<std::string> ports;
    // The serial ports that the drivers announce.
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            wchar_t value[256];
            DWORD nameLen = static_cast<DWORD>(std::size(name));
            // One wchar_t is held back so that the terminator written below fits even after a
            // value that fills the buffer.
            DWORD valueBytes = sizeof value - sizeof(wchar_t);
            DWORD type = 0;
            if (::RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                &valueBytes) != ERROR_SUCCESS)
                break;
            if (type != REG_SZ) continue;
            // Registry strings may come without a terminator. "COM3" stored in 8 bytes gets its 0
            // at index 4; stored in 10 bytes, with its own 0, at index 5.
            value[valueBytes / sizeof(wchar_t)] = 0;
            ports.push_back(narrow(value));
        }
        ::RegCloseKey(key);
    }
    // Ports that only have a DOS device name (wine maps COMn this way).
    for (int n = 1; n <= 256; ++n) {
        const std::wstring name = L"COM" + std::to_wstring(n);
        wchar_t target[512];
        if (::QueryDosDeviceW(name.c_str(), target, static_cast<DWORD>(std::size(target))) != 0) {
            const std::string port = "COM" + std::to_string(n);
            // A port found in the registry mostly has a DOS device name too, so it is added only
            // if not yet listed.
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
    }
    std::sort(ports.begin(), ports.end(), portLess);
    return ports;
}

std::string portDevicePath(const std::string& name) {
    if (name.empty()) return {};
    // Without the prefix, CreateFile opens only COM1 to COM9 by name; a name that already has it
    // is left as it is.
    return name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
}

bool portExists(const std::string& name) {
    std::string bare = name;
    // QueryDosDevice takes the bare name, so "\\.\COM3" is looked up as "COM3".
    if (bare.rfind("\\\\.\\", 0) == 0) bare.erase(0, 4);
    if (bare.empty()) return false;
    const std::wstring wide(bare.begin(), bare.end());
    wchar_t target[512];
    if (::QueryDosDeviceW(wide.c_str(), target, static_cast<DWORD>(std::size(target))) != 0) return true;
    // A port without a DOS device entry (wine maps COMn straight to a Unix
    // device) still opens; one that another program holds answers "access
    // denied". Opening with no access rights changes nothing on the line.
    const std::wstring path = L"\\\\.\\" + wide;
    HANDLE h = ::CreateFileW(path.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;
    }
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool stderrIsTerminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so output redirected to a file or pipe
    // gives false.
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace scanlink
