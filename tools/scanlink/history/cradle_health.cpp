/*
 * Finds cradles whose share of failed units is too high to be chance. cradleHealth sums each
 * station's counts, tests every eligible cradle against the rest of its station with
 * fisherOneSidedGreater, then passes all the p-values together through holmAdjusted before it
 * flags any. The tests work on logarithms, as the binomials themselves would overflow a double at
 * large counts.
 */
#include "history/cradle_health.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>


namespace scanlink {

namespace {

// lgamma(n + 1) is log(n!), so 5 over 2 gives log(120 / (2 * 6)) = log(10).
double logChoose(int64_t n, int64_t k) {
    return std::lgamma(double(n) + 1) - std::lgamma(double(k) + 1) - std::lgamma(double(n - k) + 1);
}

}  // namespace

// Sums the chance of a or more failures landing among the n1 units when all k failures are spread
// at random. With 3 of 3 failed against 0 of 3, only x = 3 counts: 1 * 1 / 20 = 0.05.
double fisherOneSidedGreater(int64_t a, int64_t n1, int64_t b, int64_t n2) {
    // No failure, or nothing to compare with: the whole distribution.
    if (n1 <= 0 || n2 <= 0 || a <= 0 || b < 0 || a > n1 || b > n2) return 1;
    const int64_t n = n1 + n2, k = a + b;
    const int64_t top = std::min(k, n1);
    const double whole = logChoose(n, n1);
    // log P(X = x) for x = a..top, summed in log space around the largest.
    std::vector<double> terms;
    for (int64_t x = a; x <= top; ++x) terms.push_back(logChoose(k, x) + logChoose(n - k, n1 - x) - whole);
    if (terms.empty()) return 0;
    // Taking the largest term out keeps the sum from vanishing: exp(-800) is 0 in a double, while
    // exp(t - most) is 1 for the largest term.
    const double most = *std::max_element(terms.begin(), terms.end());
    double sum = 0;
    for (double t : terms) sum += std::exp(t - most);
    return std::min(1.0, std::exp(most + std::log(sum)));
}

std::vector<double> holmAdjusted(const std::vector<double>& p) {
    const size_t m = p.size();
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return p[x] < p[y]; });
    std::vector<double> adjusted(m, 1.0);
    double floor = 0;
    for (size_t i = 0; i < m; ++i) {
        // The running maximum keeps the order of the p-values. For 0.04, 0.01, 0.03 the products
        // in sorted order are 0.03, 0.06, 0.04; the last is raised to 0.06, and the result in
        // input order is 0.06, 0.03, 0.06.
        floor = std::max(floor, std::min(1.0, double(m - i) * p[order[i]]));
        adjusted[order[i]] = floor;
    }
    return adjusted;
}

std::string groupedNumber(int64_t value) {
    const bool negative = value < 0;
    // Adding 1 before negating avoids overflow for the smallest int64_t, whose magnitude does not
    // fit in the signed type.
    std::string digits = std::to_string(negative ? -(value + 1) + uint64_t{1} : uint64_t(value));
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where a multiple of three digits remains: in 1140 that is before the second
        // digit, giving 1,140.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

std::string pText(double p) {
    if (p < 0.001) return "p < 0.001";
    char text[32];
    std::snprintf(text, sizeof text, "p = %.3f", p);
    return text;
}

CradleHealth cradleHealth(const std::vector<CradleUnits>& cradles) {
    // Each station's totals: a cradle's "others" are the rest of them.
    std::map<std::string, std::pair<int64_t, int64_t>> stations;  // units, failed
    for (const CradleUnits& c : cradles) {
        auto& s = stations[c.station];
        s.first += c.units;
        s.second += c.failed;
    }
    CradleHealth health;
    for (size_t i = 0; i < cradles.size(); ++i) {
        const CradleUnits& c = cradles[i];
        const auto& s = stations[c.station];
        CradleFinding f;
        f.cradle = i;
        f.units = c.units;
        f.failed = c.failed;
        f.otherUnits = s.first - c.units;
        f.otherFailed = s.second - c.failed;
        // A cradle left out here still counts among the others of its station, but adds no test to
        // Holm's correction.
        if (c.units < kHealthMinUnits || f.otherUnits <= 0) continue;
        f.p = fisherOneSidedGreater(f.failed, f.units, f.otherFailed, f.otherUnits);
        health.compared.push_back(f);
    }
    std::vector<double> p;
    for (const CradleFinding& f : health.compared) p.push_back(f.p);
    const std::vector<double> adjusted = holmAdjusted(p);
    for (size_t i = 0; i < health.compared.size(); ++i) {
        CradleFinding& f = health.compared[i];
        f.adjustedP = adjusted[i];
        // A higher failure rate than the others' (a/n1 > b/n2, in integers).
        const bool higher = f.failed * f.otherUnits > f.otherFailed * f.units;
        f.flagged = higher && f.adjustedP <= kHealthAlpha;
        if (!f.flagged) continue;
        ++health.flagged;
        // The index kept in the finding is needed, because cradles left out make positions in
        // compared differ from those in cradles.
        f.text = cradles[f.cradle].name + ": " + groupedNumber(f.failed) + " of " + groupedNumber(f.units) +
                 " units failed, against " + groupedNumber(f.otherFailed) + " of " + groupedNumber(f.otherUnits) +
                 " on the other cradles (" + pText(f.adjustedP) + "): check its contacts and cable";
    }
    return health;
}

}  // namespace scanlink
