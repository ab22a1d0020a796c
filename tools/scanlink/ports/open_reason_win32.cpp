// Why a port could not be opened, on Windows: the GetLastError value of the
// failed open. Windows does not say which process holds a port; of a PC
// file the Restart Manager tells the processes that have it open.

#include "ports/open_reason.hpp"

#include <windows.h>
#include <restartmanager.h>

#include <algorithm>
#include <string>

#include "sys/host.hpp"

namespace scanlink {

PortProblem classifyPortError(int systemError) {
    switch (static_cast<DWORD>(systemError)) {
        case ERROR_SUCCESS:
            return PortProblem::None;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_UNIT:
        case ERROR_DEV_NOT_EXIST:
            return PortProblem::Missing;
        // A serial port open in another program answers "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return PortProblem::InUse;
        case ERROR_INVALID_PARAMETER:
            return PortProblem::Settings;
        default:
            return PortProblem::Other;
    }
}

// What a call on an open port gets once its device is gone: the removal
// itself, a driver that no longer knows the request, an I/O request aborted
// by the removal, or a handle the system no longer lets through.
bool portWentAway(int systemError) {
    switch (static_cast<DWORD>(systemError)) {
        case ERROR_DEVICE_REMOVED:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_ACCESS_DENIED:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_HANDLE:
            return true;
        default:
            return false;
    }
}

std::vector<PortHolder> portHolders(const std::string&) { return {}; }

std::vector<PortHolder> fileHolders(const std::filesystem::path& path) {
    std::vector<PortHolder> holders;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return holders;
    const std::wstring name = path.wstring();
    LPCWSTR names[] = {name.c_str()};
    if (::RmRegisterResources(session, 1, names, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        UINT needed = 0;
        UINT count = 16;
        std::vector<RM_PROCESS_INFO> found(count);
        DWORD reasons = 0;
        DWORD result = ::RmGetList(session, &needed, &count, found.data(), &reasons);
        if (result == ERROR_MORE_DATA) {
            count = needed;
            found.resize(count);
            result = ::RmGetList(session, &needed, &count, found.data(), &reasons);
        }
        const DWORD self = ::GetCurrentProcessId();
        if (result == ERROR_SUCCESS)
            for (UINT k = 0; k < count && k < found.size(); ++k) {
                const DWORD pid = found[k].Process.dwProcessId;
                if (pid == self) continue;
                char app[CCH_RM_MAX_APP_NAME * 3 + 1] = {};
                const int n = ::WideCharToMultiByte(CP_UTF8, 0, found[k].strAppName, -1, app, sizeof app, nullptr,
                                                    nullptr);
                holders.push_back({static_cast<long>(pid), n > 0 ? std::string(app) : std::string(), false});
            }
    }
    ::RmEndSession(session);
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

bool fileHeldByOther(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

std::string portOpenReason(const std::string& port, int systemError) {
    switch (classifyPortError(systemError)) {
        case PortProblem::None:
            return {};
        case PortProblem::Missing:
            return "it does not exist (" + portDevicePath(port) + "; is the scanner's cable plugged in?)";
        case PortProblem::InUse:
            return "another program is using it (or access to it is denied)";
        case PortProblem::Settings:
            return "its driver did not apply the line settings (is the baud rate more than the port can run?)";
        case PortProblem::NoPermission:
        case PortProblem::Other:
            break;
    }
    return systemErrorText(systemError);
}

std::string systemErrorText(int systemError) {
    char text[512] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(systemError), 0, text, sizeof text, nullptr);
    std::string reason(text, n);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    if (reason.empty()) reason = "system error " + std::to_string(systemError);
    return reason;
}

}  // namespace scanlink
