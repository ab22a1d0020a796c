// The emulator's request parser: arbitrary bytes, fed in arbitrary pieces,
// to a device of either model. Checked: every reply the device builds is a
// well-formed frame.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "scan_models.hpp"
#include "scansim/device.hpp"
#include "scansim/store.hpp"

namespace {

namespace fs = std::filesystem;

// One folder per process, emptied before every input, so that each input
// starts from a device without files.
const fs::path& storeDir() {
    static const fs::path dir = fs::temp_directory_path() / ("fuzz-device-" + std::to_string(::getpid()));
    return dir;
}

void checkReply(const scansim::Exchange& ex) {
    if (ex.replyLength == 0) return;
    if (ex.replyLength < 2 || ex.replyLength > ex.reply.size() || ex.reply[0] != 0xA5) std::abort();
    if (ex.reply[1] == 0xFF) {
        if (ex.replyLength != 3) std::abort();
        return;
    }
    if (ex.replyLength > 2) {
        uint8_t sum = 0;
        for (size_t i = 2; i < ex.replyLength; ++i) sum = static_cast<uint8_t>(sum + ex.reply[i]);
        if (sum != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::error_code ec;
    if (!fs::is_empty(storeDir(), ec)) fs::remove_all(storeDir(), ec);
    scansim::FileStore store(storeDir());
    const auto& model = scan::models::kModels[data[0] & 1];
    scansim::Device device(model, model.linkCode, store);
    device.setTimeSource([] { return int64_t{1000}; });
    // Pieces of 1 to 16 bytes, as a line delivers them.
    const size_t piece = (data[1] & 15) + 1;
    std::span<const uint8_t> rest(data + 2, size - 2);
    while (!rest.empty()) {
        const size_t n = rest.size() < piece ? rest.size() : piece;
        device.feed(rest.first(n), checkReply);
        rest = rest.subspan(n);
    }
    return 0;
}
