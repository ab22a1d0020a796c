// A recording stand-in for Wirelane behind a LinkFunctionTable, plus a
// recorder for the messages Ferrix presents. The table entries are plain C
// functions, so they reach the one active FakeLink through a global.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ferrix.h"
#include "pc_file.hpp"
#include "text.hpp"

namespace fake {

struct Written {
    std::string name;      // "NAME    .EXT"
    uint32_t address = 0;
    uint32_t size = 0;
    std::vector<uint8_t> image;  // the blocks received, at their offsets
    uint32_t blocks = 0;
};

class FakeLink {
public:
    FakeLink();
    ~FakeLink();

    // The table a host would install: all fifteen entries.
    static LinkFunctionTable table();

    // ---- script --------------------------------------------------------
    // Device files by "NAME    .EXT"; Read_File of a missing one fails with 137.
    std::map<std::string, std::vector<uint8_t>> files;
    // Link codes the device accepts; any other fails with linkError 5.
    std::set<std::string> acceptedCodes;
    // The n-th call (1-based) of an entry fails and leaves `error` in LinkError.
    void failOn(const std::string& entry, int occurrence, int32_t error);
    // The device clock.
    uint32_t clock = 0;
    // Cell whose value is noted at each WriteData / ReadData call.
    const int32_t* watched = nullptr;

    // ---- record --------------------------------------------------------
    std::vector<std::string> calls;
    std::vector<int32_t> progressSeen;
    Written written;
    int32_t linkError = 0;

    // The calls without the given entry names (e.g. the many blocks).
    std::vector<std::string> callsWithout(const std::set<std::string>& entries) const;
    int count(const std::string& entry) const;

    // Internal: called by the entries.
    bool scriptedFailure(const std::string& entry);
    std::vector<uint8_t>* reading = nullptr;
    size_t readOffset = 0;

private:
    std::map<std::string, int> seen_;
    std::map<std::string, std::map<int, int32_t>> failures_;
};

// Messages shown through OnSetAlert while it lives.
class AlertRecorder {
public:
    AlertRecorder();
    ~AlertRecorder();
    std::vector<std::u16string> messages;
    std::vector<std::u16string> captions;
};

// The native PC files with faults to order, counting open handles.
class FaultyFiles final : public ferrix::PcFiles {
public:
    int failReadAt = 0;        // the n-th read fails (0: never)
    int failSeekAt = 0;        // the n-th seek fails
    int64_t writeBudget = -1;  // bytes written before the disk is full (-1: no limit)
    bool failOpenRead = false;  // an existing file that cannot be opened for reading
    bool failOpenWrite = false;
    bool failFlush = false;
    bool failClose = false;
    bool failBackupCopy = false;  // a copy that must not exist fails otherwise
    bool failRestoreCopy = false; // a replacing copy fails
    int open = 0;              // handles open now
    int reads = 0, seeks = 0;

    Handle openRead(std::u16string_view path) noexcept override;
    Handle openWrite(std::u16string_view path) noexcept override;
    bool read(Handle file, uint8_t* buffer, size_t want, size_t& got) noexcept override;
    bool write(Handle file, const uint8_t* data, size_t count) noexcept override;
    bool seek(Handle file, uint64_t offset) noexcept override;
    bool length(Handle file, uint64_t& bytes) noexcept override;
    bool flush(Handle file) noexcept override;
    bool close(Handle file) noexcept override;
    CopyResult copy(std::u16string_view from, std::u16string_view to, bool failIfExists) noexcept override;
    bool remove(std::u16string_view path) noexcept override;
    bool absent(std::u16string_view path) noexcept override;
    bool finalTarget(std::u16string_view path, std::u16string& target) noexcept override;
};

// The head of a device program as K410 or Q580 would hold it.
std::vector<uint8_t> programFile(const char* model, std::vector<uint16_t> matchCode, size_t size);

// A scratch directory removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::filesystem::path dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Holds a file open as another process would, so that unshared opens of it
// fail (POSIX: an exclusive flock; Windows: an open handle).
class FileHolder {
public:
    explicit FileHolder(const std::filesystem::path& p);
    ~FileHolder();
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
    bool held() const { return handle_ != -1; }

private:
    intptr_t handle_ = -1;
};

std::vector<uint8_t> readBytes(const std::filesystem::path& p);
void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
// A UTF-16 text for passing to an export by value.
ScanText text(const std::u16string& s);
ScanText pathText(const std::filesystem::path& p);

}  // namespace fake
