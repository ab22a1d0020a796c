/*
 * Plays the device side of a transfer in memory and keeps a record of what it was asked to do.
 * Each table entry finds the live FakeLink through dev() and appends its name and arguments to
 * calls; the entries that can be made to fail then ask scriptedFailure before they change anything
 * else. A FakeLink must therefore exist before an entry runs. On the PC side, FaultyFiles forwards
 * to the native files and adds the failures its public fields order, while the recorder, the
 * scratch directory and the file holder undo their effect when they are destroyed.
 */
#include "fake_link.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "link_codes.h"

namespace fake {

namespace {

FakeLink* active = nullptr;

FakeLink& dev() {
    if (active == nullptr) throw std::logic_error("no FakeLink");
    return *active;
}

// Reads exactly eight and three characters, terminator or not, so names must come padded with
// spaces: "Q580    " and "EXE" give the key "Q580    .EXE" used in files.
std::string fileKey(const char* name, const char* ext) { return std::string(name, 8) + "." + std::string(ext, 3); }

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

void SCAN_CALL SetPort(ScanText name, uint32_t baud, uint8_t size, uint8_t parity, uint8_t stop) {
    const scan::Text port = scan::Text::adopt(name);
    dev().calls.push_back("SetPort(" + port.utf8() + "," + std::to_string(baud) + "," + std::to_string(size) +
                          "," + std::to_string(parity) + "," + std::to_string(stop) + ")");
}
void SCAN_CALL SetTimeOut(uint32_t ms) { dev().calls.push_back("SetTimeOut(" + std::to_string(ms) + ")"); }
void SCAN_CALL Spare() { dev().calls.push_back("Spare"); }
int32_t SCAN_CALL GetError() {
    dev().calls.push_back("GetError");
    return dev().linkError;
}
bool SCAN_CALL PLink(const char* code) {
    FakeLink& d = dev();
    const std::string c(code, 8);
    d.calls.push_back("PLink(" + c + ")");
    // The scripted check comes first because it resets linkError to 0 when no failure is due; the
    // entry's own code, 5 here, has to be stored after it.
    if (d.scriptedFailure("PLink")) return false;
    if (d.acceptedCodes.count(c) == 0) {
        d.linkError = 5;
        return false;
    }
    return true;
}
bool SCAN_CALL OffLink() {
    dev().calls.push_back("OffLink");
    return !dev().scriptedFailure("OffLink");
}
void SCAN_CALL AfterRead() { dev().calls.push_back("AfterRead"); }
bool SCAN_CALL Delete_File(const char* name, const char* ext) {
    FakeLink& d = dev();
    d.calls.push_back("Delete_File(" + std::string(name, 8) + "," + std::string(ext, 3) + ")");
    if (d.scriptedFailure("Delete_File")) return false;
    // Erasing a name that is not in files is no error, so deleting an absent file succeeds unless
    // a failure is scripted.
    d.files.erase(fileKey(name, ext));
    return true;
}
bool SCAN_CALL Write_File(const char* name, const char* ext, uint32_t address, uint32_t size) {
    FakeLink& d = dev();
    d.calls.push_back("Write_File(" + std::string(name, 8) + "," + std::string(ext, 3) + "," + hex(address) + "," +
                      std::to_string(size) + ")");
    if (d.scriptedFailure("Write_File")) return false;
    // Starts a new record, dropping the image and block count of an earlier write. Received data
    // stays in written and is not added to files, so Read_File does not find it.
    d.written = Written{fileKey(name, ext), address, size, {}, 0};
    return true;
}
bool SCAN_CALL WriteData(uint32_t position, const uint8_t* data, uint32_t count) {
    FakeLink& d = dev();
    d.calls.push_back("WriteData(" + std::to_string(position) + "," + std::to_string(count) + ")");
    // Noted before the failure check, so a block that fails still leaves its progress value in
    // progressSeen.
    if (d.watched != nullptr) d.progressSeen.push_back(*d.watched);
    if (d.scriptedFailure("WriteData")) return false;
    // Grows the image to the end of this block and fills any gap with zeros. A first block of 256
    // bytes at position 512 gives 768 bytes, the first 512 of them zero.
    if (d.written.image.size() < position + count) d.written.image.resize(position + count);
    std::memcpy(d.written.image.data() + position, data, count);
    ++d.written.blocks;
    return true;
}
bool SCAN_CALL Read_File(const char* name, const char* ext, uint32_t* size) {
    FakeLink& d = dev();
    d.calls.push_back("Read_File(" + std::string(name, 8) + "," + std::string(ext, 3) + ")");
    if (d.scriptedFailure("Read_File")) return false;
    const auto it = d.files.find(fileKey(name, ext));
    if (it == d.files.end()) {
        d.linkError = 0x89;
        return false;
    }
    // Points into the map, whose nodes stay put when other files are added. The entry itself must
    // not be erased while ReadData still uses it.
    d.reading = &it->second;
    d.readOffset = 0;
    *size = static_cast<uint32_t>(it->second.size());
    return true;
}
bool SCAN_CALL ReadData(uint32_t* block, uint8_t* buffer, uint32_t count) {
    FakeLink& d = dev();
    d.calls.push_back("ReadData(" + std::to_string(*block) + "," + std::to_string(count) + ")");
    if (d.watched != nullptr) d.progressSeen.push_back(*d.watched);
    if (d.scriptedFailure("ReadData")) return false;
    // Fails with code 1 when no Read_File has succeeded yet or when more than one 256-byte block
    // is requested at once.
    if (d.reading == nullptr || count > 256) {
        d.linkError = 1;
        return false;
    }
    // Bytes past the end of the file arrive as zeros: a 3-byte file read with count 64 yields its
    // 3 bytes and 61 zeros, and the call still succeeds.
    for (uint32_t i = 0; i < count; ++i)
        buffer[i] = d.readOffset + i < d.reading->size() ? (*d.reading)[d.readOffset + i] : 0;
    // Moves on by a whole block whatever count was, so a read after a 64-byte one continues at
    // offset 256. The caller's block number is recorded but does not choose the position; it is
    // overwritten with the number of blocks read so far.
    d.readOffset += 256;
    *block = static_cast<uint32_t>(d.readOffset / 256);  // as the device numbers its blocks
    return true;
}
void SCAN_CALL BeforeCommand() { dev().calls.push_back("BeforeCommand"); }
bool SCAN_CALL GetRTC(uint32_t* clock) {
    dev().calls.push_back("GetRTC");
    if (dev().scriptedFailure("GetRTC")) return false;
    *clock = dev().clock;
    return true;
}
bool SCAN_CALL SetRTC(uint32_t clock) {
    dev().calls.push_back("SetRTC(" + std::to_string(clock) + ")");
    if (dev().scriptedFailure("SetRTC")) return false;
    dev().clock = clock;
    return true;
}

void SCAN_CALL recordAlert(void* context, const char16_t* caption, const char16_t* message) {
    auto* r = static_cast<AlertRecorder*>(context);
    r->captions.emplace_back(caption);
    r->messages.emplace_back(message);
}

}  // namespace

FakeLink::FakeLink() : acceptedCodes{FERRIX_K410_LINK_CODE, FERRIX_Q580_LINK_CODE} { active = this; }
FakeLink::~FakeLink() { active = nullptr; }

// The entries are matched to the table's fields by position, so their order here must follow the
// struct. The table holds no reference to an instance, which is why this can be static.
LinkFunctionTable FakeLink::table() {
    return LinkFunctionTable{&SetPort,  &SetTimeOut,  &Spare,     &GetError, &PLink,
                             &OffLink,  &AfterRead,   &Delete_File, &Write_File, &WriteData,
                             &Read_File, &ReadData,   &BeforeCommand, &GetRTC, &SetRTC};
}

// Occurrences count from the construction of the FakeLink, and clearing calls does not restart
// them. Ordering the same entry and occurrence twice keeps the later error.
void FakeLink::failOn(const std::string& entry, int occurrence, int32_t error) {
    failures_[entry][occurrence] = error;
}

// Counts this call of the entry and looks for a failure ordered under that number. After
// failOn("Read_File", 2, 5) the first call sets linkError to 0 and returns false, the second sets
// it to 5 and returns true, and the third is back to 0. Entries that do not come through here,
// such as GetError, leave linkError as it was.
bool FakeLink::scriptedFailure(const std::string& entry) {
    const int n = ++seen_[entry];
    const auto e = failures_.find(entry);
    if (e != failures_.end()) {
        const auto f = e->second.find(n);
        if (f != e->second.end()) {
            linkError = f->second;
            return true;
        }
    }
    linkError = 0;
    return false;
}

// Compares the text before the parenthesis, so "ReadData(0,64)" counts as ReadData. Without a
// parenthesis, as in "GetError", find gives npos and substr keeps the whole text.
std::vector<std::string> FakeLink::callsWithout(const std::set<std::string>& entries) const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (entries.count(c.substr(0, c.find('('))) == 0) out.push_back(c);
    return out;
}

int FakeLink::count(const std::string& entry) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.substr(0, c.find('(')) == entry;
    }));
}

AlertRecorder::AlertRecorder() { OnSetAlert(&recordAlert, this); }
// Unregisters the callback, since its context is this object and a later message would reach a
// dead recorder.
AlertRecorder::~AlertRecorder() { OnSetAlert(nullptr, nullptr); }

// Needs a size of at least 60, because the head bytes up to offset 59 are written unconditionally,
// and at most four match words, which fill bytes 48 to 55 low byte first: {1, 2} gives 01 00 02
// 00. The model has the 32 bytes from offset 8 to itself.
std::vector<uint8_t> programFile(const char* model, std::vector<uint16_t> matchCode, size_t size) {
    std::vector<uint8_t> f(size, 0);
    f[0] = 0x55;
    f[1] = 0xAA;
    std::memcpy(&f[2], "Velmor", 6);
    std::memcpy(&f[8], model, std::strlen(model));
    f[40] = 0x80;
    for (size_t i = 0; i < matchCode.size(); ++i) {
        f[48 + 2 * i] = static_cast<uint8_t>(matchCode[i]);
        f[49 + 2 * i] = static_cast<uint8_t>(matchCode[i] >> 8);
    }
    // Leaves the match code alone and gives the other bytes distinct values, 0xC9 at offset 41 up
    // to 0xDB at 59, so that a misplaced byte shows.
    for (size_t i = 41; i < 60; ++i)
        if (i < 48 || i >= 56) f[i] = static_cast<uint8_t>(0xA0 + i);  // recognisable info bytes
    for (size_t i = 64; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7);
    return f;
}

namespace {
ferrix::PcFiles& native() { return ferrix::nativePcFiles(); }
}  // namespace

FaultyFiles::Handle FaultyFiles::openRead(std::u16string_view path) noexcept {
    if (failOpenRead) return kNoFile;
    const Handle h = native().openRead(path);
    // Counts successful opens only, so that open returns to 0 once each handle handed out has been
    // closed.
    if (h != kNoFile) ++open;
    return h;
}
FaultyFiles::Handle FaultyFiles::openWrite(std::u16string_view path) noexcept {
    if (failOpenWrite) return kNoFile;
    const Handle h = native().openWrite(path);
    if (h != kNoFile) ++open;
    return h;
}
bool FaultyFiles::read(Handle file, uint8_t* buffer, size_t want, size_t& got) noexcept {
    // The count includes the failing call and starts at 1, so a failReadAt of 0 matches no read.
    // Later reads work again.
    if (++reads == failReadAt) return false;
    return native().read(file, buffer, want, got);
}
bool FaultyFiles::write(Handle file, const uint8_t* data, size_t count) noexcept {
    // With a budget of 100 and two writes of 64 bytes, the first leaves 36; the second stores 36
    // bytes, sets the budget to 0 and fails. From then on, any write of at least one byte fails.
    if (writeBudget >= 0 && static_cast<int64_t>(count) > writeBudget) {
        // A full disk takes what fits, then refuses.
        native().write(file, data, static_cast<size_t>(writeBudget));
        writeBudget = 0;
        return false;
    }
    if (writeBudget >= 0) writeBudget -= static_cast<int64_t>(count);
    return native().write(file, data, count);
}
bool FaultyFiles::seek(Handle file, uint64_t offset) noexcept {
    if (++seeks == failSeekAt) return false;
    return native().seek(file, offset);
}
bool FaultyFiles::length(Handle file, uint64_t& bytes) noexcept { return native().length(file, bytes); }
bool FaultyFiles::flush(Handle file) noexcept { return !failFlush && native().flush(file); }
bool FaultyFiles::close(Handle file) noexcept {
    --open;
    // The native close runs before failClose is looked at, so a close reported as failed has still
    // released the handle.
    return native().close(file) && !failClose;
}
FaultyFiles::CopyResult FaultyFiles::copy(std::u16string_view from, std::u16string_view to, bool failIfExists) noexcept {
    if (failIfExists && failBackupCopy) {
        // Makes the real copy to learn whether the target exists, since that answer must pass
        // through unchanged. A copy that succeeded is removed again before failure is reported; a
        // target that was already there is left alone.
        const CopyResult r = native().copy(from, to, true);
        if (r == CopyResult::ok) native().remove(to);
        return r == CopyResult::targetExists ? r : CopyResult::failed;
    }
    if (!failIfExists && failRestoreCopy) return CopyResult::failed;
    return native().copy(from, to, failIfExists);
}
bool FaultyFiles::remove(std::u16string_view path) noexcept { return native().remove(path); }
bool FaultyFiles::absent(std::u16string_view path) noexcept { return native().absent(path); }
bool FaultyFiles::finalTarget(std::u16string_view path, std::u16string& target) noexcept {
    return native().finalTarget(path, target);
}

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        dir_ = std::filesystem::temp_directory_path() / ("ferrix-test-" + std::to_string(random()));
        // create_directory returns false when the name is taken, so a collision leads to another
        // try and the directory is sure to be this object's own.
        if (std::filesystem::create_directory(dir_)) return;
    }
    throw std::runtime_error("no scratch directory");
}
TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full rights back first, as a directory left without write permission would
    // keep its entries from being deleted. The error_code overloads keep the destructor from
    // throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
}

std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ScanText text(const std::u16string& s) { return scan::Text::from(s).release(); }
ScanText pathText(const std::filesystem::path& p) { return scan::Text::from(p.u16string()).release(); }

#ifdef _WIN32
FileHolder::FileHolder(const std::filesystem::path& p) {
    // Shares reading and writing, so an open that allows others to read still succeeds while one
    // that asks for exclusive use is refused.
    const HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<intptr_t>(h);
}
FileHolder::~FileHolder() {
    if (held()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
#else
FileHolder::FileHolder(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // LOCK_NB makes a taken lock fail at once instead of waiting; held() is then false. The lock
    // belongs to this open file, so it also conflicts with a separate open in the same process,
    // but it hinders only code that asks for a flock itself.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    handle_ = fd;
}
FileHolder::~FileHolder() {
    if (held()) ::close(static_cast<int>(handle_));
}
#endif

}  // namespace fake
