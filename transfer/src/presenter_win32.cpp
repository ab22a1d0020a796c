// Messages on Windows: a modal message box with one OK button and the
// warning icon, captioned with this DLL's file name without extension.
#include <windows.h>

#include <string>

#include "presenter.hpp"

namespace ferrix {

const std::u16string& moduleCaption() {
    static const std::u16string caption = [] {
        std::u16string name = u"Ferrix";
        HMODULE module = nullptr;
        wchar_t path[MAX_PATH + 1] = {};
        // The address of a function in this module finds the DLL itself; a null module would name
        // the host's executable. The reference count is left alone, so no FreeLibrary is due.
        if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&presentDefault), &module)) {
            const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
            // A path that does not fit is cut and reported as MAX_PATH, so this test rejects it
            // and the caption stays "Ferrix".
            if (length > 0 && length < MAX_PATH) {
                std::u16string full(path, path + length);
                if (const size_t slash = full.find_last_of(u"\\/"); slash != std::u16string::npos)
                    full.erase(0, slash + 1);
                // Only the last extension goes: "Ferrix.v2.dll" becomes "Ferrix.v2". A dot in
                // first place is kept, so the name cannot become empty here.
                if (const size_t dot = full.rfind(u'.'); dot != std::u16string::npos && dot > 0) full.erase(dot);
                if (!full.empty()) name = full;
            }
        }
        return name;
    }();
    return caption;
}

void presentDefault(std::u16string_view caption, std::u16string_view message) noexcept {
    // The string copies can throw; in a noexcept function that would end the host process, so the
    // message is dropped instead.
    try {
        const std::wstring title(caption.begin(), caption.end());
        const std::wstring text(message.begin(), message.end());
        ::MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONWARNING);
    } catch (...) {
    }
}

}  // namespace ferrix
