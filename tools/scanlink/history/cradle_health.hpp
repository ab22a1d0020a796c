// Cradle health: which cradles fail significantly more often than the
// other cradles of their station, from the counts of units per cradle.
//
// The rule: a cradle with at least kHealthMinUnits units, on a station with
// other cradles that saw units, is compared with those other cradles
// pooled by a one-sided Fisher exact test (is its share of failed units
// higher than theirs?). The p-values of all the cradles compared are
// adjusted by Holm's step-down method for their number; a cradle whose
// adjusted p is at most kHealthAlpha, and whose failure rate is above the
// others', is flagged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scanlink {

inline constexpr int64_t kHealthMinUnits = 20;
inline constexpr double kHealthAlpha = 0.01;

// P(X >= failed) for X hypergeometric: `units` drawn from `units +
// otherUnits` of which `failed + otherFailed` failed. Exact (sums of
// log-binomials through lgamma); 1 when there is nothing to compare.
double fisherOneSidedGreater(int64_t failed, int64_t units, int64_t otherFailed, int64_t otherUnits);

// Holm's adjusted p-values, in the order given: the i-th smallest p times
// (m - i + 1), never below the one before it, at most 1.
std::vector<double> holmAdjusted(const std::vector<double>& p);

struct CradleUnits {
    std::string station;
    std::string name;  // as shown: its label, or its stable identity
    int64_t units = 0, failed = 0;
};

struct CradleFinding {
    size_t cradle = 0;  // its index in what was given
    int64_t units = 0, failed = 0, otherUnits = 0, otherFailed = 0;
    double p = 1;         // one-sided Fisher exact
    double adjustedP = 1; // Holm
    bool flagged = false;
    std::string text;     // for a flagged one: the evidence in words
};

struct CradleHealth {
    std::vector<CradleFinding> compared;  // every cradle compared, flagged or not, in the order given
    size_t flagged = 0;
};

CradleHealth cradleHealth(const std::vector<CradleUnits>& cradles);

// 1,140: an integer with its thousands separated by commas.
std::string groupedNumber(int64_t value);

// "p < 0.001", or "p = 0.012".
std::string pText(double p);

}  // namespace scanlink
