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
    // The four-iterator form compares lengths too, so "K41" and "K4100" both fail, and case
    // counts. The cast to unsigned char keeps a char above 127 from turning negative before it is
    // compared with the 16-bit unit.
    return std::equal(name.begin(), name.end(), model.name.begin(), model.name.end(),
                      [](char16_t unit, char c) { return unit == static_cast<unsigned char>(c); });
}

struct ErrorText {
    int32_t error;
    const char16_t* message;
};

// The link's numbers and the device's codes (wirelane.h), then Ferrix's own
// (ferrix.h). Numbers without a row (0, 1, 15-128, 145 and above,
// negatives) show nothing.
constexpr ErrorText kErrorTexts[] = {
    {WIRELANE_ERROR_OPEN, u"Open serial port fail!"},
    {WIRELANE_ERROR_SYNC, u"Sync failed! Please check you comport!"},
    {WIRELANE_ERROR_SEND, u"Transfer fail!"},
    {WIRELANE_ERROR_RECEIVE, u"Recieve fail!"},
    {FERRIX_ERROR_NO_FUNCTIONS, u"Load dll file fail!"},
    {FERRIX_ERROR_OPEN_FILE, u"Can't not open file!"},
    {FERRIX_ERROR_FILE_TYPE, u"File type error!"},
    {FERRIX_ERROR_GET_HEAD, u"Get filehead fail!"},
    {FERRIX_ERROR_DELETE_FILE, u"Delete file fail!"},
    {FERRIX_ERROR_WRITE_FILE, u"Write file fail!"},
    {FERRIX_ERROR_READ_FILE, u"Read file fail!"},
    {FERRIX_ERROR_GET_RTC, u"Get RTC fail!"},
    {FERRIX_ERROR_SET_RTC, u"Set RTC fail!"},
    {WIRELANE_DEVICE_ABORT, u"Abort!"},
    {WIRELANE_DEVICE_MODE, u"Mode error!"},
    {WIRELANE_DEVICE_PASSWORD, u"Password error!"},
    {WIRELANE_DEVICE_TIMEOUT, u"Timeout error!"},
    {WIRELANE_DEVICE_INVALID, u"Invalid error!"},
    {WIRELANE_DEVICE_KERNEL_LOCK, u"Kernel lock error!"},
    {WIRELANE_DEVICE_AUTHORITY, u"Authority error!"},
    {WIRELANE_DEVICE_CHECKSUM, u"Checksum error!"},
    {WIRELANE_DEVICE_FILE_NOT_FOUND, u"File not found!"},
    {WIRELANE_DEVICE_FILE_EXISTS, u"File exist!"},
    {WIRELANE_DEVICE_BLOCK_IN_USE, u"Block in use!"},
    {WIRELANE_DEVICE_OUT_OF_RANGE, u"Out of range error!"},
    {WIRELANE_DEVICE_SEQUENCE, u"Sequence error!"},
    {WIRELANE_DEVICE_FAIL, u"Fail error!"},
    {WIRELANE_DEVICE_DIR_END, u"Dir end!"},
    {WIRELANE_DEVICE_MEMORY_FULL, u"Memory full!"},
};

}  // namespace

// VelmorTrans serves the K410, Q580Trans the Q580.
std::unique_ptr<VelmorTrans> createTransObject(const scan::models::Model& model) {
    // The model is told by its address, not its content: a copy of kK410 matches neither line and
    // gives null.
    if (&model == &scan::models::kK410) return std::make_unique<VelmorTrans>();
    if (&model == &scan::models::kQ580) return std::make_unique<Q580Trans>();
    return nullptr;
}

std::unique_ptr<VelmorTrans> createTransObject(std::u16string_view model) {
    // The loop variable must stay a reference, since the overload called here compares addresses;
    // with a copy every name would give null.
    for (const scan::models::Model& m : scan::models::kModels)
        if (namesModel(model, m)) return createTransObject(m);
    return nullptr;
}

std::u16string_view errorMessage(int32_t error) noexcept {
    // The views returned point at string literals, so they stay valid for the whole run and
    // callers may keep them.
    for (const ErrorText& e : kErrorTexts)
        if (e.error == error) return e.message;
    return {};
}

// Never fails: text without leading digits, such as "" or "abc", gives 0, and reading stops at the
// first other character, so " 9600,n" gives 9600.
int32_t parseBaud(std::u16string_view text) noexcept {
    size_t i = 0;
    auto isSpace = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    // At most one sign is taken; in "+-5" the minus then stops the digit loop and the result is 0.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    // The cap is 2147483648, one above INT32_MAX, so that "-2147483648" still comes out exactly.
    // Capping at each digit also keeps value * 10 far inside 64 bits, however long the text.
    int64_t value = 0;  // saturates just past the 32-bit range
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - u'0'), int64_t{INT32_MAX} + 1);
    if (negative) value = -value;
    // An unsigned "2147483648" comes down to 2147483647 here, while the negated cap already fits.
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A region of 65536 bytes gives 25600 / 65536 = 0.390625 per block, which reaches 100 after its
// 256 blocks.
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
    // The cast drops the fraction: with a step of 0.390625 the cell shows 0 after two blocks
    // (0.78125) and 1 after the third (1.171875). The fraction lives on in sum_, so nothing is
    // lost between blocks.
    store(static_cast<int32_t>(sum_));
}

void ProgressMeter::store(int32_t value) noexcept {
    // Relaxed order makes the number itself whole but orders no other memory: a thread that sees
    // 100 may not conclude from it that other data is visible.
    if (cell_ != nullptr) std::atomic_ref<int32_t>(*cell_).store(value, std::memory_order_relaxed);
}

// ---- Objects ----------------------------------------------------------------

VelmorTrans::VelmorTrans() : portName(scan::Text::from(u"\\\\.\\COM1")), pcFiles(&nativePcFiles()) {
    loadProfile(scan::models::kK410);
}

// The base constructor has already loaded the K410 profile; this replaces the link code and table
// and keeps the default port and baud rate.
Q580Trans::Q580Trans() { loadProfile(scan::models::kQ580); }

void VelmorTrans::loadProfile(const scan::models::Model& model) {
    std::memcpy(linkCode, model.linkCode.data(), kLinkCodeSize);
    // Built aside and moved in afterwards, so a failed allocation leaves the old table with its
    // old count. checkedRow and files() rely on fileCount being the table's exact length.
    auto table = std::make_unique<FileEntry[]>(model.files.size());
    std::transform(model.files.begin(), model.files.end(), table.get(), fileEntry);
    fileTable = std::move(table);
    fileCount = static_cast<int32_t>(model.files.size());
}

void VelmorTrans::SetLinkFunctions(const LinkFunctionTable& table) noexcept {
    // The table is copied, so the caller's own need not outlive the call. Entries may be null:
    // readiness means only that a table was installed, and link() deals with empty entries.
    linkFunctions = table;
    functionsReady = true;
}

// Only stores the settings; they reach the link at the next PLink. The baud rate is set last, so
// an allocation that throws while the name is built leaves both old settings in place.
void VelmorTrans::SetPortParams(std::u16string_view port, std::u16string_view baud) {
    const std::string_view prefix = scan::ports::kDevicePrefix;
    std::u16string name(prefix.begin(), prefix.end());
    name += port;
    portName = scan::Text::from(name);
    baudRate = parseBaud(baud);
}

bool VelmorTrans::checkReady() {
    if (functionsReady) return true;
    ShowError(FERRIX_ERROR_NO_FUNCTIONS);
    return false;
}

const FileEntry* VelmorTrans::checkedRow(int32_t index) {
    // Readiness comes first, so without a function table a bad index is reported as missing
    // functions, not as a file type error.
    if (!checkReady()) return nullptr;
    if (index < 0 || index >= fileCount) {
        ShowError(FERRIX_ERROR_FILE_TYPE);
        return nullptr;
    }
    // The pointer goes into fileTable and is good only until loadProfile replaces the table.
    return &fileTable[static_cast<size_t>(index)];
}

// ---- Link operations ----------------------------------------------------------

bool VelmorTrans::PLink() {
    if (!checkReady()) return false;
    link<&LinkFunctionTable::SetPort>(portName, static_cast<uint32_t>(baudRate), uint8_t{8}, uint8_t{0},
                                      uint8_t{0});
    link<&LinkFunctionTable::SetTimeOut>(100u);
    link<&LinkFunctionTable::BeforeCommand>();
    // This call alone decides the result. If it fails and the GetError entry is empty, the error
    // is 0, which has no message, so the caller gets a silent false.
    if (link<&LinkFunctionTable::PLink>(static_cast<const char*>(linkCode))) return true;
    ShowError(link<&LinkFunctionTable::GetError>());
    return false;
}

void VelmorTrans::OffLink() {
    if (!checkReady()) return;
    // link() would skip an empty OffLink by itself, but BeforeCommand would still run for a
    // command that never follows.
    if (linkFunctions.OffLink == nullptr) return;
    link<&LinkFunctionTable::BeforeCommand>();
    link<&LinkFunctionTable::OffLink>();
}

bool VelmorTrans::Delete(int32_t index) {
    const FileEntry* row = checkedRow(index);
    if (row == nullptr) return false;
    link<&LinkFunctionTable::BeforeCommand>();
    // The wait grows with the file's region: 65280 bytes give 2000 ms, 65536 bytes give 4000 ms.
    link<&LinkFunctionTable::SetTimeOut>(transferTimeout(*row));
    if (link<&LinkFunctionTable::Delete_File>(static_cast<const char*>(row->name),
                                              static_cast<const char*>(row->ext)))
        return true;
    // Unlike PLink, this reports a fixed number and does not ask GetError for the cause.
    ShowError(FERRIX_ERROR_DELETE_FILE);
    return false;
}

// The kernel model has no clock.
bool VelmorTrans::GetRTC(uint32_t*) { return false; }
// Both base versions answer false without a readiness check or a message, and GetRTC leaves the
// caller's cell unwritten.
bool VelmorTrans::SetRTC(uint32_t) { return false; }

bool Q580Trans::GetRTC(uint32_t* clock) {
    if (!checkReady()) return false;
    link<&LinkFunctionTable::BeforeCommand>();
    // The caller's pointer goes to the link entry as it is; with an empty entry nothing is written
    // and the call counts as failed.
    if (link<&LinkFunctionTable::GetRTC>(clock)) return true;
    ShowError(FERRIX_ERROR_GET_RTC);
    return false;
}

bool Q580Trans::SetRTC(uint32_t clock) {
    if (!checkReady()) return false;
    link<&LinkFunctionTable::BeforeCommand>();
    if (link<&LinkFunctionTable::SetRTC>(clock)) return true;
    ShowError(FERRIX_ERROR_SET_RTC);
    return false;
}

void VelmorTrans::ShowError(int32_t error) {
    // Silencing affects messages only; the operations still return the same results.
    if (!showMessages) return;
    const std::u16string_view message = errorMessage(error);
    // With the default presenter this can wait for the user, so a failing operation may not return
    // until the message is confirmed.
    if (!message.empty()) presentAlert(message);
}

}  // namespace ferrix
