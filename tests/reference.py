"""A deliberately plain Statistical Region Merging, written for clarity.

It follows the rules of the algorithm step by step with Python numbers and
shares no code with the module, so that the module can be compared with it
bit for bit. Single-precision steps use NumPy's float32 and the C library's
logf, exactly as the merge test defines them.
"""

import ctypes
import ctypes.util
import math

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]

F32_TENTH = float(np.float32(0.1))


def logf(x):
    return np.float32(_libm.logf(float(x)))


def segment(image, q):
    """Segments a 2-D or 3-D unsigned integer array; returns the result array."""
    image = np.asarray(image)
    levels = 1 << (8 * image.dtype.itemsize)
    shape = image.shape
    count = int(np.prod(shape))
    values = [int(v) for v in image.reshape(-1)]

    with np.errstate(all="ignore"):
        merge_scale = float(np.float64(float(levels) * float(levels)) / np.float64(q + q))
    log_term = float(np.float32(2.0 * math.log(6 * count))) if count else -math.inf

    # Pairs of axis neighbours, named by slot = ndim * p + direction, where
    # direction 0 is the last axis, 1 the one before it, 2 the first in 3-D.
    ndim = len(shape)
    strides = [1, shape[-1], shape[-1] * shape[-2]][:ndim]
    pairs = []
    for p, coords in enumerate(np.ndindex(*shape)):
        for k in range(ndim):
            axis = ndim - 1 - k
            if coords[axis] + 1 < shape[axis]:
                q_pixel = p + strides[k]
                key = abs(values[p] - values[q_pixel])
                pairs.append((key, ndim * p + k, p, q_pixel))
    pairs.sort()

    parent = list(range(count))
    size = [1] * count
    mean = [float(v) for v in values]

    def root(p):
        while parent[p] != p:
            p = parent[p]
        return p

    def term(n):
        f = np.float32(n)
        l = logf(np.float32(1.0) + f)
        m = np.float32(min(levels, n))
        return float(np.float32(m * l))

    for _, _, p, q_pixel in pairs:
        a, b = root(p), root(q_pixel)
        if a == b:
            continue
        d = mean[a] - mean[b]
        bound = ((term(size[b]) + log_term) / size[b] +
                 (log_term + term(size[a])) / size[a]) * (F32_TENTH * merge_scale)
        if d * d < bound:
            total = size[a] + size[b]
            m = (size[a] * mean[a] + size[b] * mean[b]) / total
            keep, lose = min(a, b), max(a, b)
            mean[keep], size[keep], parent[lose] = m, total, keep

    out = [math.trunc(mean[root(p)]) for p in range(count)]
    return np.array(out, dtype=image.dtype).reshape(shape)
