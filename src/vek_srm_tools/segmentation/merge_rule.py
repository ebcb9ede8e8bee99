"""The engine's merge test and its exact region means, in Python, for
regions the engine never saw together: the pieces of one region that
blocks of a volume segmented apart. Every rounding step is the compiled
test's (src/engine/vek_srm/merge_test.hpp), so that two regions are
judged here exactly as the engine judges them."""

import ctypes
import ctypes.util
import functools
import math

import numpy as np

# 0.1 as the nearest single-precision value, widened: the engine's factor.
BOUND_FACTOR = float(np.float32(0.1))

# Sums below this magnitude are exact in a double.
_EXACT = 1 << 53


@functools.cache
def _logf():
    """The C library's single-precision logarithm, which the engine calls:
    NumPy's vectorised float32 log may differ from it in the last bit."""
    library = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
    logf = library.logf
    logf.argtypes = [ctypes.c_float]
    logf.restype = ctypes.c_float
    return logf


def size_term(pixels):
    """2 ln(6 |I|) in double, stored in single precision: the bound's term
    of the pixel count |I|."""
    return float(np.float32(2.0 * math.log(6.0 * float(pixels))))


def region_complexity(n, levels):
    """min(levels, n) ln(1 + n), every step in single precision."""
    f = np.float32(n)
    log = np.float32(_logf()(float(np.float32(1.0) + f)))
    return float(np.float32(min(levels, n)) * log)


class MergeRule:
    """The merge test of one segmentation: g levels, Q, and the bound's
    pixel count |I| (the pixels segmented).

    rule(means_a, size_a, means_b, size_b) is True when the two regions
    merge: for every channel, the squared difference of their exact means
    lies strictly below the bound of their sizes."""

    def __init__(self, levels, q, pixels):
        self.levels = int(levels)
        g = float(self.levels)
        self.log_term = size_term(pixels)
        self.scale = BOUND_FACTOR * (g * g / (q + q))
        self._terms = {}

    def term(self, n):
        """(t(n) + 2 ln(6 |I|)) / n, the share of a region of n pixels."""
        value = self._terms.get(n)
        if value is None:
            value = (region_complexity(n, self.levels) + self.log_term) / float(n)
            self._terms[n] = value
        return value

    def __call__(self, means_a, size_a, means_b, size_b):
        bound = (self.term(size_b) + self.term(size_a)) * self.scale
        for a, b in zip(means_a, means_b):
            d = a - b
            if not d * d < bound:
                return False
        return True


def exact_means(sums, sizes):
    """Each region's sum divided once by its size, as the engine divides:
    in double where the sum is exact in one, else in long double. sums:
    int64 of shape (count,) or (count, channels); sizes: (count,)."""
    sums = np.asarray(sums, np.int64)
    sizes = np.asarray(sizes, np.int64).reshape((-1,) + (1,) * (sums.ndim - 1))
    sizes = np.broadcast_to(sizes, sums.shape)
    means = sums.astype(np.float64) / sizes
    large = np.abs(sums) >= _EXACT
    if large.any():
        wide = sums[large].astype(np.longdouble) / sizes[large].astype(np.longdouble)
        means[large] = wide.astype(np.float64)
    return means
