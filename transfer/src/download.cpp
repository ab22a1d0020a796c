// Download: a PC file into one device file, as the whole region of the row
// in 256-byte blocks, the first carrying the prepared head.
#include <algorithm>
#include <cstring>

#include "trans.hpp"

namespace ferrix {

namespace {

constexpr uint32_t kBlockSize = scan::models::kBlockSize;

// The sum of the body's little-endian 32-bit words (see bodyChecksum). A
// last word that the file ends inside counts its missing high bytes as 0,
// like the zeros the blocks carry past the end.
bool bodyWordSum(PcFiles& files, PcFiles::Handle file, uint64_t length, uint32_t& sum) {
    sum = 0;
    if (length <= kHeadSize) return true;
    if (!files.seek(file, kHeadSize)) return false;
    uint8_t chunk[kBlockSize];
    for (;;) {
        size_t got = 0;
        if (!files.read(file, chunk, sizeof chunk, got)) return false;
        sum = scan::models::wordSum(std::span(chunk, got), sum);
        if (got < sizeof chunk) break;
    }
    return true;
}

// Reads the next block of the file, zero-filled past its end.
bool readBlock(PcFiles& files, PcFiles::Handle file, uint8_t (&block)[kBlockSize]) {
    std::memset(block, 0, sizeof block);
    size_t got = 0;
    return files.read(file, block, sizeof block, got);
}

}  // namespace

// Failures after the PC file is open close it (OpenFile) before they are
// reported. A read or seek error on the PC file is reported as 12, "Read
// file fail!": the file could be opened but not read, and nothing more is
// sent to the device.
bool VelmorTrans::Write(int32_t index, int32_t, scan::Text file, int32_t* progress) {
    const FileEntry* row = checkedRow(index);
    if (row == nullptr) return false;
    PcFiles& files = *pcFiles;
    OpenFile pc(files, files.openRead(file.view()));
    if (!pc.isOpen()) {
        ShowError(FERRIX_ERROR_OPEN_FILE);
        return false;
    }
    auto fail = [&](int32_t error) {
        pc.closeNow();
        ShowError(error);
        return false;
    };

    // The PC file's head; a file shorter than 64 bytes leaves zeros.
    HeadBytes pcHead{};
    size_t got = 0;
    if (!files.read(pc.handle(), pcHead.data(), pcHead.size(), got)) return fail(FERRIX_ERROR_READ_FILE);

    link<&LinkFunctionTable::BeforeCommand>();
    HeadBytes deviceHead{};
    if (ReadDeviceHead(fileTable[0], deviceHead) == HeadRead::ok) {
        if (!AcceptHead(*row, pcHead, deviceHead)) return fail(FERRIX_ERROR_FILE_TYPE);
    } else if (index != 0) {
        return fail(FERRIX_ERROR_GET_HEAD);
    }
    scan::models::putLetter(pcHead, row->letter);

    uint64_t length = 0;
    uint32_t sum = 0;
    if (!files.length(pc.handle(), length) || !bodyWordSum(files, pc.handle(), length, sum)) return fail(FERRIX_ERROR_READ_FILE);
    scan::models::putLe32(pcHead.data() + head::kChecksum, scan::models::bodyChecksum(sum));

    link<&LinkFunctionTable::SetTimeOut>(transferTimeout(*row));
    if (!link<&LinkFunctionTable::Delete_File>(static_cast<const char*>(row->name),
                                               static_cast<const char*>(row->ext)))
        return fail(FERRIX_ERROR_DELETE_FILE);
    if (!files.seek(pc.handle(), 0)) return fail(FERRIX_ERROR_READ_FILE);
    link<&LinkFunctionTable::SetTimeOut>(100u);
    if (!link<&LinkFunctionTable::Write_File>(static_cast<const char*>(row->name),
                                              static_cast<const char*>(row->ext), row->startAddress(),
                                              row->regionSize))
        return fail(FERRIX_ERROR_WRITE_FILE);

    ProgressMeter meter(progress, row->regionSize);
    link<&LinkFunctionTable::SetTimeOut>(50u);
    uint8_t block[kBlockSize];
    for (uint32_t offset = 0; offset < row->regionSize; offset += kBlockSize) {
        if (!readBlock(files, pc.handle(), block)) return fail(FERRIX_ERROR_READ_FILE);
        // The first block starts with the prepared head.
        if (offset == 0) std::memcpy(block, pcHead.data(), scan::models::headBytesInFirstBlock(row->headLength));
        if (!link<&LinkFunctionTable::WriteData>(offset, static_cast<const uint8_t*>(block), kBlockSize))
            return fail(link<&LinkFunctionTable::GetError>());
        meter.block();
    }
    meter.finish();
    pc.closeNow();
    return true;
}

}  // namespace ferrix
