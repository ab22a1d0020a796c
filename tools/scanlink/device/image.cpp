#include "device/image.hpp"

#include <algorithm>

namespace scanlink {

namespace m = scan::models;

uint32_t bodyChecksum(std::span<const uint8_t> file) {
    if (file.size() <= m::kHeadSize) return 0;
    return m::bodyChecksum(m::wordSum(file.subspan(m::kHeadSize)));
}

std::optional<Head> preparedHead(std::span<const uint8_t> file, const m::FileRow& row, int index,
                                 const std::optional<Head>& deviceProgramHead) {
    Head head{};
    if (index == 0) {
        std::copy_n(file.begin(), std::min(file.size(), head.size()), head.begin());
    } else {
        if (!deviceProgramHead) return std::nullopt;
        head = m::dataFileHead(*deviceProgramHead, row.headType);
        m::putLetter(head, row.letter);
    }
    m::putLe32(head.data() + m::head::kChecksum, bodyChecksum(file));
    return head;
}

std::vector<uint8_t> expectedImage(std::span<const uint8_t> file, const m::FileRow& row, const Head& prepared) {
    std::vector<uint8_t> image(row.regionSize, 0);
    std::copy_n(file.begin(), std::min<size_t>(file.size(), image.size()), image.begin());
    std::copy_n(prepared.begin(), m::headBytesInFirstBlock(row.headLength), image.begin());
    return image;
}

std::optional<size_t> firstDifference(std::span<const uint8_t> expected, std::span<const uint8_t> got) {
    const auto diff = std::mismatch(expected.begin(), expected.end(), got.begin(), got.end());
    if (diff.first == expected.end() && diff.second == got.end()) return std::nullopt;
    return static_cast<size_t>(diff.first - expected.begin());
}

}  // namespace scanlink
