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


def segment_channels(image, q, channel_axis=None):
    """Segments an image with one or more channels per pixel.

    Returns (labels, count, sizes, region_means, means) as the module's
    function does. Without channel_axis the image is grey and this is the
    algorithm of segment() above. With it, the pixels along that axis are
    the channels of one pixel: a pair's key is its largest channel
    difference, and two regions merge only when every channel's squared mean
    difference is below the grey bound for their sizes.
    """
    image = np.asarray(image)
    grey = channel_axis is None
    pixels = image[..., np.newaxis] if grey else np.moveaxis(image, channel_axis, -1)
    shape = pixels.shape[:-1]
    channels = pixels.shape[-1]
    levels = 1 << (8 * image.dtype.itemsize)
    count = int(np.prod(shape))
    values = [[int(v) for v in pixel] for pixel in pixels.reshape(count, channels)]

    with np.errstate(all="ignore"):
        merge_scale = float(np.float64(float(levels) * float(levels)) / np.float64(q + q))
    # Pixels, not pixels times channels: the bound is about how many places
    # the image has, whatever each place holds.
    log_term = float(np.float32(2.0 * math.log(6 * count))) if count else -math.inf

    ndim = len(shape)
    strides = [1, shape[-1], shape[-1] * shape[-2]][:ndim]
    pairs = []
    for p, coords in enumerate(np.ndindex(*shape)):
        for k in range(ndim):
            axis = ndim - 1 - k
            if coords[axis] + 1 < shape[axis]:
                q_pixel = p + strides[k]
                key = max(abs(a - b) for a, b in zip(values[p], values[q_pixel]))
                pairs.append((key, ndim * p + k, p, q_pixel))
    pairs.sort()

    parent = list(range(count))
    size = [1] * count
    mean = [[float(v) for v in pixel] for pixel in values]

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
        bound = ((term(size[b]) + log_term) / size[b] +
                 (log_term + term(size[a])) / size[a]) * (F32_TENTH * merge_scale)
        if all((ma - mb) * (ma - mb) < bound for ma, mb in zip(mean[a], mean[b])):
            total = size[a] + size[b]
            merged = [(size[a] * ma + size[b] * mb) / total for ma, mb in zip(mean[a], mean[b])]
            keep, lose = min(a, b), max(a, b)
            mean[keep], size[keep], parent[lose] = merged, total, keep

    # A root is its region's smallest pixel index (the smaller root always
    # survives), so numbering roots as they come in C order numbers regions
    # by their first pixel.
    label_of_root = {}
    labels = np.zeros(count, dtype=np.int32)
    for p in range(count):
        r = root(p)
        if r not in label_of_root:
            label_of_root[r] = len(label_of_root) + 1
        labels[p] = label_of_root[r]
    roots = sorted(label_of_root, key=label_of_root.get)
    sizes = np.array([size[r] for r in roots], dtype=np.int64)
    region_means = np.array([mean[r] for r in roots], dtype=np.float64).reshape(len(roots), channels)

    out_dtype = image.dtype.newbyteorder("=")
    out = np.array([[math.trunc(m) for m in mean[root(p)]] for p in range(count)],
                   dtype=out_dtype).reshape(shape + (channels,))
    if grey:
        region_means = region_means[:, 0]
        means = out[..., 0]
    else:
        means = np.moveaxis(out, -1, channel_axis)
    return labels.reshape(shape), len(roots), sizes, region_means, means
