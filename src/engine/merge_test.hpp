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

// levels^2 / (2 Q). Q is not validated: 0 gives an infinite scale (every
// finite difference merges), a negative Q a negative one (nothing merges).
inline double mergeScaleFor(uint64_t levels, double Q)
{
    const double l = static_cast<double>(levels);
    return l * l / (Q + Q);
}

// 2 ln(6 pixelCount), taken in double and stored in single precision. The
// product is formed in 32 bits, which the image size limit keeps in range.
inline float sizeTerm(int32_t pixelCount)
{
    const int32_t m = pixelCount * 3 * 2;
    return static_cast<float>(2.0 * std::log(static_cast<double>(m)));
}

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
