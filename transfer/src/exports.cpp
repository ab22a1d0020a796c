// The C exports. Each one refuses null pointers, keeps every exception
// inside, and releases the texts it was given on every path.
#include <cstdio>
#include <string>
#include <string_view>

#include "link_codes.h"
#include "presenter.hpp"
#include "scan_ports.hpp"
#include "trans.hpp"

using ferrix::VelmorTrans;

namespace {

// The opaque handle is the VelmorTrans pointer itself under another type, so this cast only undoes
// the one in GetTransObj. It checks nothing: callers test for null before they use the result.
VelmorTrans* object(TransObject* obj) noexcept { return reinterpret_cast<VelmorTrans*>(obj); }

template <typename Body>
bool guarded(Body&& body) noexcept {
    // An exception that left a noexcept function would end the host's process, so it becomes the
    // same false that a failed operation returns.
    try {
        return body();
    } catch (...) {
        return false;
    }
}

template <typename Body>
void guardedVoid(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

SCAN_API TransObject* SCAN_CALL GetTransObj(ScanText model) {
    const scan::Text name = scan::Text::adopt(model);
    try {
        // release() gives the object up to the host, which must hand it back to ReleaseObj exactly
        // once.
        return reinterpret_cast<TransObject*>(ferrix::createTransObject(name.view()).release());
    } catch (...) {
        return nullptr;  // memory ran out while the object was built
    }
}

// Deleting a null pointer does nothing, so null needs no test here.
SCAN_API void SCAN_CALL ReleaseObj(TransObject* obj) { delete object(obj); }

SCAN_API void SCAN_CALL OnSetFunction(TransObject* obj, const LinkFunctionTable* table) {
    if (obj != nullptr && table != nullptr) object(obj)->SetLinkFunctions(*table);
}

SCAN_API void SCAN_CALL ObSetPort(TransObject* obj, ScanText port, ScanText baud) {
    // Both texts are adopted before the null test, so they are released even when the call is
    // refused.
    const scan::Text portText = scan::Text::adopt(port);
    const scan::Text baudText = scan::Text::adopt(baud);
    if (obj == nullptr) return;
    guardedVoid([&] { object(obj)->SetPortParams(portText.view(), baudText.view()); });
}

SCAN_API void SCAN_CALL ObSetExType(TransObject* obj, int32_t flag) {
    // Only the low byte counts: 0x01 sets the flag, while 0x100 clears it.
    if (obj != nullptr) object(obj)->setExType((flag & 0xFF) != 0);
}

SCAN_API bool SCAN_CALL ObPLink(TransObject* obj) {
    return obj != nullptr && guarded([&] { return object(obj)->PLink(); });
}

SCAN_API void SCAN_CALL ObOffLink(TransObject* obj) {
    if (obj != nullptr) guardedVoid([&] { object(obj)->OffLink(); });
}

SCAN_API bool SCAN_CALL ObDelete(TransObject* obj, int32_t index) {
    return obj != nullptr && guarded([&] { return object(obj)->Delete(index); });
}

SCAN_API bool SCAN_CALL ObGetRTC(TransObject* obj, uint32_t* clock) {
    return obj != nullptr && clock != nullptr && guarded([&] { return object(obj)->GetRTC(clock); });
}

SCAN_API bool SCAN_CALL ObSetRTC(TransObject* obj, uint32_t clock) {
    return obj != nullptr && guarded([&] { return object(obj)->SetRTC(clock); });
}

SCAN_API bool SCAN_CALL ObSetHead(TransObject* obj, int32_t index, uint8_t* head) {
    return obj != nullptr && head != nullptr && guarded([&] { return object(obj)->SetHead(index, head); });
}

SCAN_API bool SCAN_CALL ObUpdateHead(TransObject* obj, int32_t a, int32_t b) {
    return obj != nullptr && guarded([&] { return object(obj)->UpdateHead(a, b); });
}

SCAN_API bool SCAN_CALL ObWrite(TransObject* obj, int32_t index, int32_t ignored, ScanText file,
                                int32_t* progress) {
    // Adopted outside the guarded body, so the name outlives the whole transfer and is released
    // even when obj is null.
    const scan::Text name = scan::Text::adopt(file);
    return obj != nullptr && guarded([&] { return object(obj)->Write(index, ignored, name, progress); });
}

SCAN_API bool SCAN_CALL ObRead(TransObject* obj, int32_t index, ScanText file, int32_t* progress) {
    const scan::Text name = scan::Text::adopt(file);
    return obj != nullptr && guarded([&] { return object(obj)->Read(index, name, progress); });
}

// Each candidate model gets a temporary object with a copy of the source's table, port and baud
// rate, so the source keeps its own settings. The first one that links decides the answer.
SCAN_API ScanText SCAN_CALL OnAskType(TransObject* source) {
    if (source == nullptr || !object(source)->ready()) return nullptr;
    try {
        const VelmorTrans& src = *object(source);
        const LinkFunctionTable table = src.GetLinkFunctions();
        const std::u16string_view portName = src.portText().view();
        // The port text that made the name: the name without the prefix that SetPortParams added.
        const size_t prefix = scan::ports::kDevicePrefix.size();
        // SetPortParams adds the prefix again, so it is cut off here: "\\.\COM3" is passed on as
        // "COM3". The length test keeps substr from throwing on a shorter name.
        const std::u16string_view port = portName.size() >= prefix ? portName.substr(prefix) : std::u16string_view{};
        // SetPortParams takes the baud rate as text. The longest 32-bit value, "-2147483648",
        // needs 12 characters with its terminator, so 16 are enough.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", static_cast<int>(src.baud()));
        const std::u16string baud(digits, digits + std::char_traits<char>::length(digits));
        for (const scan::models::Model& candidate : scan::models::kModels) {
            const std::unique_ptr<VelmorTrans> probe = ferrix::createTransObject(candidate);
            probe->SetLinkFunctions(table);
            probe->SetPortParams(port, baud);
            // Must come before PLink: a refused link is an expected answer while probing, not an
            // error to show.
            probe->silence();
            if (probe->PLink()) {
                // Unlinks before returning, so the port is not left open for an object about to be
                // destroyed.
                probe->OffLink();
                const std::u16string name(candidate.name.begin(), candidate.name.end());
                // release() passes the text to the caller, who must free it.
                return scan::Text::from(name).release();
            }
        }
    } catch (...) {
    }
    // Reached when no model linked or when an exception ended the search; the caller can't tell
    // the two apart.
    return nullptr;
}

SCAN_API void SCAN_CALL OnSetAlert(AlertProc proc, void* context) { ferrix::setAlert(proc, context); }

// The header's version macros are written out by hand: a project version
// they do not match fails the build here.
static_assert(std::string_view(FERRIX_VERSION_STRING) == SCAN_VERSION,
              "FERRIX_VERSION_* in ferrix.h differ from the project version");

SCAN_API const char* SCAN_CALL FerrixVersion(void) { return SCAN_VERSION; }

// Fixed when the library is compiled, so the answer can't change at run time.
SCAN_API int32_t SCAN_CALL FerrixLinkCodesSet(void) { return SCAN_LINK_CODES_SET; }
