// Cradle health: the one-sided Fisher exact test against known values, the
// Holm adjustment, and the rule's edge cases with the sentence it says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/cradle_health.hpp"

namespace {

using scanlink::CradleUnits;

// The cradle: a of n1 units failed; the others: b of n2. With N = n1 + n2
// and K = a + b failed in all, the number X of failed units among the
// cradle's n1 is hypergeometric when a cradle makes no difference:
//
//   P(X = x) = C(K, x) C(N - K, n1 - x) / C(N, n1)
//   p = P(X >= a) = sum over x = a .. min(K, n1) of P(X = x)
//
// By hand:
//   a=3 n1=3 b=0 n2=3: K=3, N=6: C(3,3) C(3,0) / C(6,3) = 1/20 = 0.05
//   a=2 n1=3 b=1 n2=3: (C(3,2) C(3,1) + C(3,3) C(3,0)) / 20 = (9 + 1) / 20 = 0.5
//   a=1 n1=1 b=0 n2=1: C(1,1) C(1,0) / C(2,1) = 1/2
//   a=0 (anything): the whole distribution, 1
// And from the same sums in exact fractions (Python's math.comb):
//   a=5 n1=20 b=10 n2=200: 0.006198158048911376
//   a=4 n1=25 b=6 n2=225: 0.01093517935562815
//   a=9 n1=60 b=4 n2=1140: 6.545668491280295e-10
TEST(CradleHealth, FishersOneSidedTestGivesTheExactTail) {
    const struct {
        int64_t a, n1, b, n2;
        double p;
    } cases[] = {
        {3, 3, 0, 3, 0.05},
        {2, 3, 1, 3, 0.5},
        {1, 1, 0, 1, 0.5},
        {0, 40, 7, 400, 1.0},
        {5, 20, 10, 200, 0.006198158048911376},
        {4, 25, 6, 225, 0.01093517935562815},
        {9, 60, 4, 1140, 6.545668491280295e-10},
    };
    for (const auto& c : cases) {
        const double p = scanlink::fisherOneSidedGreater(c.a, c.n1, c.b, c.n2);
        EXPECT_NEAR(p, c.p, c.p * 1e-9) << c.a << "/" << c.n1 << " against " << c.b << "/" << c.n2;
    }
    // Nothing to compare with: no evidence.
    EXPECT_EQ(scanlink::fisherOneSidedGreater(3, 10, 0, 0), 1.0);
}

TEST(CradleHealth, HolmMultipliesTheIthSmallestByTheCountLeftAndKeepsTheOrder) {
    // Sorted 0.01, 0.03, 0.04: 3 x 0.01 = 0.03; 2 x 0.03 = 0.06; 1 x 0.04 =
    // 0.04, raised to the 0.06 before it; capped at 1.
    const std::vector<double> adjusted = scanlink::holmAdjusted({0.04, 0.01, 0.03, 0.9});
    ASSERT_EQ(adjusted.size(), 4u);
    EXPECT_NEAR(adjusted[1], 0.04, 1e-12);
    EXPECT_NEAR(adjusted[2], 0.09, 1e-12);
    EXPECT_NEAR(adjusted[0], 0.09, 1e-12);
    EXPECT_NEAR(adjusted[3], 0.9, 1e-12);
    EXPECT_TRUE(scanlink::holmAdjusted({}).empty());
}

std::vector<CradleUnits> station(const std::string& name, int cradles, int64_t units, int64_t failed) {
    std::vector<CradleUnits> v;
    for (int i = 1; i <= cradles; ++i) v.push_back({name, "Cradle " + std::to_string(i), units, failed});
    return v;
}

TEST(CradleHealth, OneBadCradleAmongManyIsFlaggedWithTheEvidenceInWords) {
    // Twenty cradles of 60 units; cradle 7 failed 9, the others 4 in all.
    std::vector<CradleUnits> cradles = station("line-1", 20, 60, 0);
    cradles[6].failed = 9;
    for (int i : {0, 5, 11, 18}) cradles[size_t(i)].failed = 1;
    const auto health = scanlink::cradleHealth(cradles);
    EXPECT_EQ(health.compared.size(), 20u);
    ASSERT_EQ(health.flagged, 1u);
    for (const auto& f : health.compared) {
        if (f.cradle != 6) {
            EXPECT_FALSE(f.flagged) << f.cradle;
            continue;
        }
        EXPECT_TRUE(f.flagged);
        EXPECT_EQ(f.text, "Cradle 7: 9 of 60 units failed, against 4 of 1,140 on the other cradles (p < 0.001): "
                          "check its contacts and cable");
        EXPECT_NEAR(f.adjustedP, 20 * 6.545668491280295e-10, 1e-15);
    }
}

TEST(CradleHealth, TheRulesEdgeCasesFlagNothing) {
    const struct Case {
        const char* what;
        std::vector<CradleUnits> cradles;
        size_t compared;
    } cases[] = {
        // 19 units, all failed, against none of 1,000: too few to judge.
        {"few units", {{"s", "Cradle 1", 19, 19}, {"s", "Cradle 2", 1000, 0}}, 1},
        {"one cradle alone", {{"s", "Cradle 1", 500, 400}}, 0},
        {"all failing everywhere", station("s", 5, 50, 50), 5},
        {"none failing", station("s", 5, 50, 0), 5},
        // Another station's cradles are not its others: a cradle alone on its
        // station is compared with none.
        {"alone on its station", {{"a", "Cradle 1", 100, 60}, {"b", "Cradle 2", 100, 1}, {"b", "Cradle 3", 100, 1}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto health = scanlink::cradleHealth(c.cradles);
        EXPECT_EQ(health.compared.size(), c.compared);
        EXPECT_EQ(health.flagged, 0u);
    }
}

TEST(CradleHealth, ACradleBetterThanItsOthersIsNeverFlagged) {
    // One-sided: the cradle that fails far less often is no finding (a
    // two-sided test would call it as different as the bad one).
    const auto health = scanlink::cradleHealth({{"s", "Cradle 1", 200, 0}, {"s", "Cradle 2", 200, 30}});
    ASSERT_EQ(health.compared.size(), 2u);
    EXPECT_FALSE(health.compared[0].flagged);
    EXPECT_DOUBLE_EQ(health.compared[0].p, 1.0);
    EXPECT_TRUE(health.compared[1].flagged);
    EXPECT_EQ(health.flagged, 1u);
}

TEST(CradleHealth, TheCorrectionForManyCradlesCanWithholdAFlag) {
    // 6 of 20 against 10 of 200: p = 0.0011768 (exact, as above); two
    // cradles compared: Holm's 2 x p = 0.0024, flagged...
    std::vector<CradleUnits> two = {{"s", "Cradle 1", 20, 6}, {"s", "Cradle 2", 200, 10}};
    auto health = scanlink::cradleHealth(two);
    ASSERT_EQ(health.flagged, 1u);
    EXPECT_EQ(health.compared[0].text, "Cradle 1: 6 of 20 units failed, against 10 of 200 on the other cradles "
                                       "(p = 0.002): check its contacts and cable");
    // ... but not among eleven cradles of 20 units: 11 x p = 0.013.
    std::vector<CradleUnits> many = {{"s", "Cradle 1", 20, 6}};
    for (int i = 2; i <= 11; ++i) many.push_back({"s", "Cradle " + std::to_string(i), 20, 1});
    health = scanlink::cradleHealth(many);
    EXPECT_EQ(health.compared.size(), 11u);
    EXPECT_EQ(health.flagged, 0u);
}

TEST(CradleHealth, NumbersAndPValuesInWords) {
    EXPECT_EQ(scanlink::groupedNumber(0), "0");
    EXPECT_EQ(scanlink::groupedNumber(999), "999");
    EXPECT_EQ(scanlink::groupedNumber(1140), "1,140");
    EXPECT_EQ(scanlink::groupedNumber(1000000), "1,000,000");
    EXPECT_EQ(scanlink::groupedNumber(-12345), "-12,345");
    EXPECT_EQ(scanlink::pText(0.0009), "p < 0.001");
    EXPECT_EQ(scanlink::pText(0.001), "p = 0.001");
    EXPECT_EQ(scanlink::pText(0.0123), "p = 0.012");
    EXPECT_EQ(scanlink::pText(1), "p = 1.000");
}

}  // namespace
