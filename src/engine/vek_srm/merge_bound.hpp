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
#include <vector>

namespace vek_srm {

// levels^2 / (2 Q). Q is not validated: 0 gives an infinite scale (every
// finite difference merges), a negative Q a negative one (nothing merges).
inline double mergeScaleFor(uint64_t levels, double Q)
{
    const double l = static_cast<double>(levels);
    return l * l / (Q + Q);
}

// 2 ln(6 pixelCount), taken in double and stored in single precision. The
// product is formed in double: exact below 2^53 / 6 pixels, so a count
// that once fitted 32 bits gives the very same term.
inline float sizeTerm(int64_t pixelCount)
{
    return static_cast<float>(2.0 * std::log(6.0 * static_cast<double>(pixelCount)));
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

// The closed form of the test, step by step:
//   (meanA - meanB)^2 < ((tB + L) / nB + (L + tA) / nA) * 0.1f * mergeScale
// with t = regionComplexity(n) and L = logTerm.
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

// The same test for one segmenter, with its constants bound and the
// per-region term (t + L) / n tabled for small regions. The table holds the
// very values the closed form computes (the sum t + L is the same in either
// order), so every decision is unchanged; it only saves the two
// single-precision logarithms of most tests.
class MergeTest {
public:
    MergeTest(uint64_t levels, double mergeScale, float logTerm, int64_t pixelCount)
        : levels(levels), logTerm(static_cast<double>(logTerm)), scale(boundFactor * mergeScale)
    {
        const int64_t entries = std::min<int64_t>(pixelCount + 1, tableSize);
        terms.resize(static_cast<size_t>(std::max<int64_t>(entries, 1)));
        for (size_t n = 1; n < terms.size(); ++n)
            terms[n] = regionTerm(n);
    }

    bool operator()(double meanA, uint64_t sizeA, double meanB, uint64_t sizeB) const
    {
        const double d = meanA - meanB;
        const double bound = (term(sizeB) + term(sizeA)) * scale;
        return d * d < bound;
    }

    // Regions of several channels merge when every channel passes the grey
    // test: the bound depends only on the sizes, so it is formed once.
    bool operator()(const double* meansA, uint64_t sizeA, const double* meansB, uint64_t sizeB,
                    int channels) const
    {
        const double bound = (term(sizeB) + term(sizeA)) * scale;
        for (int c = 0; c < channels; ++c) {
            const double d = meansA[c] - meansB[c];
            if (!(d * d < bound))
                return false;
        }
        return true;
    }

private:
    // Regions up to this size cover nearly all tests; larger ones compute.
    static constexpr int64_t tableSize = int64_t{1} << 14;

    double regionTerm(uint64_t n) const
    {
        return (regionComplexity(n, levels) + logTerm) / static_cast<double>(n);
    }
    double term(uint64_t n) const { return n < terms.size() ? terms[n] : regionTerm(n); }

    uint64_t levels;
    double logTerm;
    double scale;
    std::vector<double> terms;
};

} // namespace vek_srm
