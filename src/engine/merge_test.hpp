// The statistical merge test of SRM: two regions merge when the squared
// difference of their means is below a bound that shrinks as the regions
// grow.
//
// The precision of every step is fixed: the per-region term is formed in
// single precision (as the reference results were produced), the rest in
// double. Changing any of these roundings changes which regions merge.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vek_srm {

// 0.1 as the nearest single-precision value, widened: not the double 0.1.
inline constexpr double boundFactor = static_cast<double>(0.1f);

// min(levels, n) * ln(1 + n), all in single precision, widened to double.
inline double regionComplexity(uint64_t n, uint64_t levels)
{
    const float f = static_cast<float>(n);
    const float l = std::log(1.0f + f);  // float overload: logf
    const float m = static_cast<float>(std::min(levels, n));
    return static_cast<double>(m * l);
}

inline bool mergePredicate(double meanA, uint64_t sizeA, double meanB, uint64_t sizeB,
                           uint64_t levels, double mergeScale, float logTerm)
{
    const double d = meanA - meanB;
    const double squared = d * d;
    const double ta = regionComplexity(sizeA, levels);
    const double tb = regionComplexity(sizeB, levels);
    const double lt = static_cast<double>(logTerm);
    const double termB = (tb + lt) / static_cast<double>(sizeB);
    const double termA = (lt + ta) / static_cast<double>(sizeA);
    const double scale = boundFactor * mergeScale;
    const double bound = (termB + termA) * scale;
    // Strict, and false whenever either side is NaN.
    return squared < bound;
}

} // namespace vek_srm
