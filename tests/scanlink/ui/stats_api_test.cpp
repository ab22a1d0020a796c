// The width of the bins of the units' times: 1, 2 or 5 times a power of
// ten, the longest unit in at most about a dozen bins, never below 0.1 s.
#include <gtest/gtest.h>

#include "ui/stats_api.hpp"

namespace {

TEST(UiStatsApi, DurationBinsAreOneTwoOrFiveTimesAPowerOfTenForADozenBins) {
    const struct {
        double longest, width;
    } cases[] = {{0, 1}, {-1, 1}, {0.5, 0.1}, {10, 1}, {12, 1}, {13, 2}, {23, 2}, {24, 2}, {25, 5},
                 {59, 5}, {61, 10}, {120, 10}, {600, 50}, {1000, 100}, {3600, 500}};
    for (const auto& c : cases) {
        const double width = scanlink::ui::durationBinWidth(c.longest);
        EXPECT_DOUBLE_EQ(width, c.width) << c.longest;
        if (c.longest > 1.2) {
            EXPECT_LE(c.longest / width, 12.0 + 1e-9) << c.longest;
        }
    }
}

}  // namespace
