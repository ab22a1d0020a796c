// Why a port could not be opened, on Windows: the GetLastError value of the
// failed open. Windows does not say which process holds a port.
#include <windows.h>

#include <string>

#include "guards.hpp"
#include "host.hpp"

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
        default:
            return PortProblem::Other;
    }
}

std::vector<PortHolder> portHolders(const std::string&) { return {}; }

std::string portOpenReason(const std::string& port, int systemError) {
    switch (classifyPortError(systemError)) {
        case PortProblem::None:
            return {};
        case PortProblem::Missing:
            return "it does not exist (" + portDevicePath(port) + "; is the scanner's cable plugged in?)";
        case PortProblem::InUse:
            return "another program is using it (or access to it is denied)";
        case PortProblem::NoPermission:
        case PortProblem::Other:
            break;
    }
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
