// Upload: one device file into a PC file. An existing PC file is copied to
// a backup first and gets its bytes back from it when the transfer fails, so
// no failed upload loses or half-writes the PC file. The work is done on the
// file that the name finally names: a symbolic link stays a link, and every
// name of the file (hard links) sees the same bytes.
#include <string>

#include "trans.hpp"

namespace ferrix {

namespace {

constexpr uint32_t kBlockSize = scan::models::kBlockSize;
constexpr std::u16string_view kBackupSuffix = u".tmp";

// The backup's bytes go back into the PC file itself, so all its names give
// the old bytes again; the backup is deleted only once that has succeeded,
// and otherwise stays where it is, the only copy of the old file, while the
// half-written file goes. Without a backup the file did not exist before
// and goes again.
void restoreFromBackup(PcFiles& files, std::u16string_view file, std::u16string_view backup) {
    if (backup != file && files.copy(backup, file, false) == PcFiles::CopyResult::ok) {
        files.remove(backup);
        return;
    }
    files.remove(file);
}

}  // namespace

bool VelmorTrans::uploadFailed(OpenFile& pcFile, std::u16string_view path,
                               std::u16string_view backup, int32_t error) {
    pcFile.closeNow();
    restoreFromBackup(*pcFiles, path, backup);
    ShowError(error);
    return false;
}

// A PC file that cannot be written, flushed or closed (a full disk) ends the
// upload like a failed block, reported as 11, "Write file fail!".
bool VelmorTrans::Read(int32_t index, scan::Text file, int32_t* progress) {
    const FileEntry* row = checkedRow(index);
    if (row == nullptr) return false;
    PcFiles& files = *pcFiles;
    // A name that cannot be followed, or has no exact form on this system,
    // names no file to write.
    std::u16string target;
    if (!files.finalTarget(file.view(), target)) {
        ShowError(FERRIX_ERROR_OPEN_FILE);
        return false;
    }
    const std::u16string_view path = target;

    // Backup: name + ".tmp", + ".tmp.tmp" while that name is taken, and so
    // on. A leftover backup of an earlier call is neither used nor removed.
    // Only a file that does not exist needs none: one that exists but cannot
    // be read (held by another program, no read access) is left alone.
    std::u16string backup(path);
    if (const PcFiles::Handle existing = files.openRead(path); existing == PcFiles::kNoFile) {
        if (!files.absent(path)) {
            ShowError(FERRIX_ERROR_OPEN_FILE);
            return false;
        }
    } else {
        files.close(existing);
        for (;;) {
            backup += kBackupSuffix;
            const PcFiles::CopyResult copied = files.copy(path, backup, true);
            if (copied == PcFiles::CopyResult::ok) break;
            if (copied == PcFiles::CopyResult::failed) {
                // No backup can be made (no write access, a full disk): the
                // PC file is not touched at all.
                ShowError(FERRIX_ERROR_OPEN_FILE);
                return false;
            }
        }
    }
    const bool hasBackup = backup != path;

    OpenFile pc(files, files.openWrite(path));
    if (!pc.isOpen()) {
        if (hasBackup) files.remove(backup);
        ShowError(FERRIX_ERROR_OPEN_FILE);
        return false;
    }

    link<&LinkFunctionTable::BeforeCommand>();
    link<&LinkFunctionTable::SetTimeOut>(100u);
    uint32_t size = 0;
    if (!link<&LinkFunctionTable::Read_File>(static_cast<const char*>(row->name),
                                             static_cast<const char*>(row->ext), &size))
        return uploadFailed(pc, path, backup, link<&LinkFunctionTable::GetError>());

    link<&LinkFunctionTable::SetTimeOut>(transferTimeout(*row));
    ProgressMeter meter(progress, row->regionSize);
    uint8_t buffer[kBlockSize];
    uint32_t block = 0;
    uint32_t blockLength = kBlockSize;
    for (uint32_t remaining = size; remaining != 0; remaining -= blockLength) {
        if (remaining < blockLength) blockLength = remaining;
        if (!link<&LinkFunctionTable::ReadData>(&block, static_cast<uint8_t*>(buffer), blockLength)) {
            const int32_t error = link<&LinkFunctionTable::GetError>();
            link<&LinkFunctionTable::AfterRead>();
            return uploadFailed(pc, path, backup, error);
        }
        block = 0;
        if (!files.write(pc.handle(), buffer, blockLength)) {
            link<&LinkFunctionTable::AfterRead>();
            return uploadFailed(pc, path, backup, FERRIX_ERROR_WRITE_FILE);
        }
        meter.block();
    }

    link<&LinkFunctionTable::AfterRead>();
    // The new file is on the disk before the backup goes.
    const bool flushed = files.flush(pc.handle());
    if (!pc.closeNow() || !flushed) return uploadFailed(pc, path, backup, FERRIX_ERROR_WRITE_FILE);
    meter.finish();
    if (hasBackup) files.remove(backup);
    return true;
}

}  // namespace ferrix
