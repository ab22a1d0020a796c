// The head checks of both transfer objects: any PC head against any device
// head, for every row, with and without the ex-type flag. Checked: a
// program's head is taken exactly when the match codes agree (or ex-type is
// set) and is never changed; a data file always gets the device head with
// its own type byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ferrix.h"
#include "text.hpp"
#include "trans.hpp"

namespace {

ferrix::VelmorTrans* object(const char16_t* model) {
    return reinterpret_cast<ferrix::VelmorTrans*>(GetTransObj(scan::Text::from(model).release()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ferrix::HeadBytes;
    if (size < 2 + 2 * ferrix::kHeadSize) return 0;
    static ferrix::VelmorTrans* const models[] = {object(u"K410"), object(u"Q580")};
    ferrix::VelmorTrans& t = *models[data[0] & 1];
    const bool exType = (data[0] & 2) != 0;
    t.setExType(exType);
    const auto rows = t.files();
    const size_t index = data[1] % rows.size();
    HeadBytes pc{}, device{};
    std::memcpy(pc.data(), data + 2, pc.size());
    std::memcpy(device.data(), data + 2 + pc.size(), device.size());
    const HeadBytes pcBefore = pc;

    const bool accepted = t.AcceptHead(rows[index], pc, device);
    if (index == 0) {
        const bool same = std::equal(pcBefore.begin() + 48, pcBefore.begin() + 56, device.begin() + 48);
        if (accepted != (exType || same) || pc != pcBefore) std::abort();
    } else {
        if (!accepted || pc[40] != rows[index].headType) std::abort();
        pc[40] = device[40];
        if (pc != device) std::abort();
    }

    // SetHead fills all 64 bytes for any index, and the same bytes each time.
    uint8_t first[ferrix::kHeadSize + 1], second[ferrix::kHeadSize + 1];
    std::memset(first, 0xEE, sizeof first);
    std::memset(second, 0x11, sizeof second);
    int32_t anyIndex = 0;
    std::memcpy(&anyIndex, data + size - sizeof anyIndex, sizeof anyIndex);
    if (!t.SetHead(anyIndex, first) || !t.SetHead(anyIndex, second)) std::abort();
    if (std::memcmp(first, second, ferrix::kHeadSize) != 0 || first[ferrix::kHeadSize] != 0xEE) std::abort();
    if (first[0] != 0x55 || first[1] != 0xAA) std::abort();
    return 0;
}
