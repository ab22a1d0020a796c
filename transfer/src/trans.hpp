// The transfer objects: VelmorTrans serves the kernel model "K410",
// Q580Trans the "Q580" scanner. An object carries its model's profile, the
// port settings and the link function table through which it reaches the
// device; the host holds it as an opaque TransObject pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "ferrix.h"
#include "pc_file.hpp"
#include "profiles.hpp"
#include "text.hpp"

namespace ferrix {

// The objects raise the error numbers of ferrix.h (FerrixError) themselves;
// the link's own numbers and the device's codes are passed on unchanged.

// Result of ReadDeviceHead.
using scan::models::HeadRead;

class VelmorTrans {
public:
    VelmorTrans();
    VelmorTrans(const VelmorTrans&) = delete;
    VelmorTrans& operator=(const VelmorTrans&) = delete;

    // The eleven operations, in this slot order.
    virtual bool PLink();
    virtual void OffLink();
    virtual bool Write(int32_t index, int32_t ignored, scan::Text file, int32_t* progress);
    virtual bool Read(int32_t index, scan::Text file, int32_t* progress);
    virtual bool Delete(int32_t index);
    virtual bool GetRTC(uint32_t* clock);
    virtual bool SetRTC(uint32_t clock);
    virtual bool SetHead(int32_t index, uint8_t* head);
    virtual bool UpdateHead(int32_t a, int32_t b);
    virtual void ShowError(int32_t error);
    virtual bool AcceptHead(const FileEntry& entry, HeadBytes& pcHead, const HeadBytes& deviceHead);
    virtual ~VelmorTrans() = default;

    void SetLinkFunctions(const LinkFunctionTable& table) noexcept;
    LinkFunctionTable GetLinkFunctions() const noexcept { return linkFunctions; }
    void SetPortParams(std::u16string_view port, std::u16string_view baud);
    HeadRead ReadDeviceHead(const FileEntry& entry, HeadBytes& head);

    // Read-only views for the exports and for tests.
    std::span<const FileEntry> files() const noexcept { return {fileTable.get(), static_cast<size_t>(fileCount)}; }
    const scan::Text& portText() const noexcept { return portName; }
    int32_t baud() const noexcept { return baudRate; }
    std::string_view code() const noexcept { return {linkCode, kLinkCodeSize}; }
    bool ready() const noexcept { return functionsReady; }
    bool exTypeSet() const noexcept { return exType; }
    bool messagesShown() const noexcept { return showMessages; }

    void setExType(bool on) noexcept { exType = on; }
    // Model detection silences its own candidates.
    void silence() noexcept { showMessages = false; }
    // The PC file system used by Write and Read (the native one by default).
    void setPcFiles(PcFiles& files) noexcept { pcFiles = &files; }

protected:
    void loadProfile(const scan::models::Model& model);

    // Readiness check: reports 6 when no table is installed.
    bool checkReady();
    // Readiness and index checks; the row, or null after reporting.
    const FileEntry* checkedRow(int32_t index);

    // Calls one entry of the installed table. An empty entry acts as a
    // failed call: a bool entry answers false, GetError 0, a void entry
    // does nothing. A scan::Text argument is passed as a new reference,
    // taken only when the entry is really called.
    template <auto Entry, typename... Args>
    auto link(const Args&... args) const {
        const auto fn = linkFunctions.*Entry;
        using Result = decltype(fn(pass(args)...));
        if constexpr (std::is_void_v<Result>) {
            if (fn != nullptr) fn(pass(args)...);
        } else {
            return fn != nullptr ? fn(pass(args)...) : Result{};
        }
    }

    char linkCode[kLinkCodeSize];
    std::unique_ptr<FileEntry[]> fileTable;
    int32_t fileCount = 0;
    scan::Text portName;
    int32_t baudRate = 115200;
    bool functionsReady = false;
    bool exType = false;
    bool showMessages = true;
    LinkFunctionTable linkFunctions{};
    PcFiles* pcFiles;

private:
    template <typename T>
    static const T& pass(const T& value) noexcept { return value; }
    static ScanText pass(const scan::Text& text) noexcept { return text.newRef(); }

    bool uploadFailed(OpenFile& pcFile, std::u16string_view path, std::u16string_view backup, int32_t error);
};

class Q580Trans : public VelmorTrans {
public:
    Q580Trans();
    bool GetRTC(uint32_t* clock) override;
    bool SetRTC(uint32_t clock) override;
    bool SetHead(int32_t index, uint8_t* head) override;
};

// Creates the object for a model name ("K410" or "Q580", exact); null for
// any other name. Throws std::bad_alloc when memory runs out.
std::unique_ptr<VelmorTrans> createTransObject(std::u16string_view model);
std::unique_ptr<VelmorTrans> createTransObject(const scan::models::Model& model);

// The message of an error number; empty when the number has none.
std::u16string_view errorMessage(int32_t error) noexcept;

// Reads a baud text as wcstol with base 10 does, clamped to 32 bits.
int32_t parseBaud(std::u16string_view text) noexcept;

// The progress percentage of a transfer: a 32-bit float step of
// 25600 / regionSize per 256-byte block, stored truncated after each block,
// 100 at the end. Each store is a relaxed 32-bit atomic store, so a host
// may watch the cell from another thread. A null cell is left alone.
class ProgressMeter {
public:
    ProgressMeter(int32_t* cell, uint32_t regionSize) noexcept : cell_(cell), step_(stepFor(regionSize)) {}
    void block() noexcept;
    void finish() noexcept { store(100); }

private:
    static float stepFor(uint32_t regionSize) noexcept;
    void store(int32_t value) noexcept;
    int32_t* cell_;
    float step_;
    float sum_ = 0.0f;
};

}  // namespace ferrix
