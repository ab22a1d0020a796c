// The checks that scanlink makes before a command changes a scanner, so that
// a mistake is refused with a clear message instead of leaving the scanner
// without a file. Every command that
// writes a device file runs them; so can anything else that drives the
// libraries (a job runner, one worker per port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "device/image.hpp"
#include "device/libs.hpp"
#include "scan_models.hpp"

namespace scanlink {

// ---- Before anything is sent ---------------------------------------------------

// Refuses (UsageError) a PC file larger than the region of row `index` of
// `model`: the download would delete the device's file first and then fail
// on the device's checksum, since it sends only the region but sums the
// whole file. A file that cannot be read is refused too. `index` must name a
// row (Host::row checks that).
void checkFitsRegion(const scan::models::Model& model, int index, const std::string& file);

// ---- Once linked, before the device changes ---------------------------------------

inline constexpr std::string_view kNoProgramMessage = "this scanner has no program: write index 0 first";

// The head of the program file (row 0) on the device, read over the open
// link the way the download reads it: Read_File, then the first 64 bytes of
// one ReadData. Changes nothing on the device.
struct ProgramHead {
    enum State {
        Present,     // `head` holds it
        Absent,      // the device answered "file not found" (no program)
        Unreadable,  // any other failure: `linkError` holds Wirelane's error
    };
    State state = Unreadable;
    Head head{};
    int32_t linkError = 0;
};
ProgramHead readProgramHead(const WirelaneApi& link, const scan::models::Model& model);

// The head of the device file of `row`, read over the open link as the
// download's own check reads the program's head; changes nothing on the
// device. noFile when the device answers "file not found". `length`, when
// given, gets the file's length in bytes as the device reports it (0 unless
// the device said).
scan::models::HeadRead readDeviceFileHead(const WirelaneApi& link, const scan::models::FileRow& row,
                                          scan::models::Head& head, uint32_t* length = nullptr);

// For a data file (index > 0): reads the device's program head and throws
// Failure with kNoProgramMessage when the device has none, or a Failure
// naming the link error when it cannot be read; the download would refuse
// the file in both cases. Returns the head (nullopt for the program file,
// index 0, which needs none).
std::optional<Head> checkProgramPresent(const WirelaneApi& link, const scan::models::Model& model, int index);

}  // namespace scanlink
