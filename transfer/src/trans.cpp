// Construction, port settings, the table, and the thin link operations.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "presenter.hpp"
#include "scan_ports.hpp"
#include "trans.hpp"

namespace ferrix {

namespace {

// A model's name (ASCII) as GetTransObj takes it.
bool namesModel(std::u16string_view name, const scan::models::Model& model) {
    // The four-iterator form also compares lengths, so a mere prefix does not match. Case matters.
    return std::equal(name.begin(), name.end(), model.name.begin(), model.name.end(),
                      [](char16_t unit, char c) { return unit == static_cast<unsigned char>(c); });
}

struct ErrorText {
    int32_t error;
    const char16_t* message;
};

// Numbers without a row (0, 1, 15-128, 145 and above, negatives) show nothing.
constexpr ErrorText kErrorTexts[] = {
    {2, u"Open serial port fail!"},
    {3, u"Sync failed! Please check you comport!"},
    {4, u"Transfer fail!"},
    {5, u"Recieve fail!"},
    {6, u"Load dll file fail!"},
    {7, u"Can't not open file!"},
    {8, u"File type error!"},
    {9, u"Get filehead fail!"},
    {10, u"Delete file fail!"},
    {11, u"Write file fail!"},
    {12, u"Read file fail!"},
    {13, u"Get RTC fail!"},
    {14, u"Set RTC fail!"},
    {0x81, u"Abort!"},
    {0x82, u"Mode error!"},
    {0x83, u"Password error!"},
    {0x84, u"Timeout error!"},
    {0x85, u"Invalid error!"},
    {0x86, u"Kernel lock error!"},
    {0x87, u"Authority error!"},
    {0x88, u"Checksum error!"},
    {0x89, u"File not found!"},
    {0x8A, u"File exist!"},
    {0x8B, u"Block in use!"},
    {0x8C, u"Out of range error!"},
    {0x8D, u"Sequence error!"},
    {0x8E, u"Fail error!"},
    {0x8F, u"Dir end!"},
    {0x90, u"Memory full!"},
};

}  // namespace

// VelmorTrans serves the K410, Q580Trans the Q580.
std::unique_ptr<VelmorTrans> createTransObject(const scan::models::Model& model) {
    // Models are told apart by address, not by content: a copy of kK410 would give null.
    if (&model == &scan::models::kK410) return std::make_unique<VelmorTrans>();
    if (&model == &scan::models::kQ580) return std::make_unique<Q580Trans>();
    return nullptr;
}

// The loop variable is a reference, so the overload above gets the address of the table's own
// element. An unknown name gives null.
std::unique_ptr<VelmorTrans> createTransObject(std::u16string_view model) {
    for (const scan::models::Model& m : scan::models::kModels)
        if (namesModel(model, m)) return createTransObject(m);
    return nullptr;
}

// An empty view means that there is no text for the number; ShowError relies on this to stay
// silent.
std::u16string_view errorMessage(int32_t error) noexcept {
    for (const ErrorText& e : kErrorTexts)
        if (e.error == error) return e.message;
    return {};
}

// Skips leading white space, takes one optional sign and then digits up to the first other
// character. " 9600x" gives 9600; text without digits gives 0, not an error.
int32_t parseBaud(std::u16string_view text) noexcept {
    size_t i = 0;
    auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    // The cap is one above INT32_MAX so that "-2147483648" comes out exactly, while "2147483648"
    // is clamped to 2147483647. Capping at each digit keeps value * 10 far inside 64 bits, however
    // long the text is.
    int64_t value = 0;  // saturates just past the 32-bit range
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - u'0'), int64_t{INT32_MAX} + 1);
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The share of 100 that one call of block() adds: a region of 1024 bytes gives 25, so four calls
// add 100.
float ProgressMeter::stepFor(uint32_t regionSize) noexcept {
    // Divided in double precision, then rounded once to a 32-bit float
    // (volatile: no wider intermediate on an x87 FPU).
    volatile double step = 25600.0 / static_cast<double>(regionSize);
    return static_cast<float>(step);
}

void ProgressMeter::block() noexcept {
    // Each sum is rounded to a 32-bit float, also where the FPU keeps more
    // precision (x87).
    volatile float sum = sum_ + step_;
    sum_ = sum;
    // The cell gets the whole part only, while sum_ keeps the fraction. From 0 with a step of 2.5
    // the cell shows 2, 5, 7, 10; adding up the truncated values would fall behind.
    store(static_cast<int32_t>(sum_));
}

// A null cell means that nobody wants progress. The atomic store lets another thread poll the cell
// with atomic reads; relaxed order promises nothing about other data.
void ProgressMeter::store(int32_t value) noexcept {
    if (cell_ != nullptr) std::atomic_ref<int32_t>(*cell_).store(value, std::memory_order_relaxed);
}

// ---- Objects ----------------------------------------------------------------

VelmorTrans::VelmorTrans() : portName(scan::Text::from(u"\\\\.\\COM1")), pcFiles(&nativePcFiles()) {
    loadProfile(scan::models::kK410);
}

// The base constructor has already loaded the K410 profile; this call replaces the link code, the
// table and the count.
Q580Trans::Q580Trans() { loadProfile(scan::models::kQ580); }

void VelmorTrans::loadProfile(const scan::models::Model& model) {
    std::memcpy(linkCode, model.linkCode.data(), kLinkCodeSize);
    auto table = std::make_unique<FileEntry[]>(model.files.size());
    std::transform(model.files.begin(), model.files.end(), table.get(), fileEntry);
    // The table and fileCount must change together, since checkedRow uses the count as the bound
    // of the table.
    fileTable = std::move(table);
    fileCount = static_cast<int32_t>(model.files.size());
}

// The table is copied, and functionsReady opens the gate that checkReady guards. Single entries
// may still be null; OffLink tests for its own.
void VelmorTrans::SetLinkFunctions(const LinkFunctionTable& table) noexcept {
    linkFunctions = table;
    functionsReady = true;
}

// Only stores the settings; they reach the link functions at the next PLink. The port comes
// without the device prefix, which is added here.
void VelmorTrans::SetPortParams(std::u16string_view port, std::u16string_view baud) {
    const std::string_view prefix = scan::ports::kDevicePrefix;
    std::u16string name(prefix.begin(), prefix.end());
    name += port;
    portName = scan::Text::from(name);
    baudRate = parseBaud(baud);
}

bool VelmorTrans::checkReady() {
    if (functionsReady) return true;
    ShowError(kErrNoFunctions);
    return false;
}

// Returns null only after ShowError has been called, so callers just return false. The missing
// functions are reported before a bad index. The pointer leads into fileTable and dies when
// loadProfile replaces the table.
const FileEntry* VelmorTrans::checkedRow(int32_t index) {
    if (!checkReady()) return nullptr;
    if (index < 0 || index >= fileCount) {
        ShowError(kErrFileType);
        return nullptr;
    }
    return &fileTable[static_cast<size_t>(index)];
}

// ---- Link operations ----------------------------------------------------------

bool VelmorTrans::PLink() {
    if (!checkReady()) return false;
    // The port must be set up before the command that uses it, and the time-out of 100 replaces
    // one that an earlier file operation may have left.
    link<&LinkFunctionTable::SetPort>(portName, static_cast<uint32_t>(baudRate), uint8_t{8}, uint8_t{0},
                                      uint8_t{0});
    link<&LinkFunctionTable::SetTimeOut>(100u);
    link<&LinkFunctionTable::BeforeCommand>();
    if (link<&LinkFunctionTable::PLink>(static_cast<const char*>(linkCode))) return true;
    // The cause is asked from the link functions straight after the failure; Delete and the clock
    // calls show a fixed error of their own instead.
    ShowError(link<&LinkFunctionTable::GetError>());
    return false;
}

void VelmorTrans::OffLink() {
    if (!checkReady()) return;
    // This entry is optional: without it the call does nothing and shows no message.
    if (linkFunctions.OffLink == nullptr) return;
    link<&LinkFunctionTable::BeforeCommand>();
    link<&LinkFunctionTable::OffLink>();
}

bool VelmorTrans::Delete(int32_t index) {
    const FileEntry* row = checkedRow(index);
    if (row == nullptr) return false;
    link<&LinkFunctionTable::BeforeCommand>();
    // The time-out grows with the region reserved for the file: 256 bytes give 2000 ms, 65536
    // bytes give 4000 ms.
    link<&LinkFunctionTable::SetTimeOut>(transferTimeout(*row));
    if (link<&LinkFunctionTable::Delete_File>(static_cast<const char*>(row->name),
                                              static_cast<const char*>(row->ext)))
        return true;
    ShowError(kErrDeleteFile);
    return false;
}

// The kernel model has no clock.
bool VelmorTrans::GetRTC(uint32_t*) { return false; }
bool VelmorTrans::SetRTC(uint32_t) { return false; }

// Overrides the base version, which returns false without a message; here a failure is shown as
// well as returned.
bool Q580Trans::GetRTC(uint32_t* clock) {
    if (!checkReady()) return false;
    link<&LinkFunctionTable::BeforeCommand>();
    if (link<&LinkFunctionTable::GetRTC>(clock)) return true;
    ShowError(kErrGetRtc);
    return false;
}

bool Q580Trans::SetRTC(uint32_t clock) {
    if (!checkReady()) return false;
    link<&LinkFunctionTable::BeforeCommand>();
    if (link<&LinkFunctionTable::SetRTC>(clock)) return true;
    ShowError(kErrSetRtc);
    return false;
}

// Affects only the display: with showMessages off, or for a number without text, callers still
// return their failure. The default presenter may wait for the user, so this call can block.
void VelmorTrans::ShowError(int32_t error) {
    if (!showMessages) return;
    const std::u16string_view message = errorMessage(error);
    if (!message.empty()) presentAlert(message);
}

}  // namespace ferrix
