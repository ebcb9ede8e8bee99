"""A deliberately plain Statistical Region Merging, written for clarity.

It follows the rules of the algorithm step by step with Python numbers and
shares no code with the module, so that the module can be compared with it
bit for bit. Single-precision steps use NumPy's float32 and the C library's
logf, exactly as the merge test defines them.
"""

import ctypes
import ctypes.util
import fractions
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
        logarithm = logf(np.float32(1.0) + f)
        m = np.float32(min(levels, n))
        return float(np.float32(m * logarithm))

    for _, _, p, q_pixel in pairs:
        a, b = root(p), root(q_pixel)
        if a == b:
            continue
        d = mean[a] - mean[b]
        bound = ((term(size[b]) + log_term) / size[b] + (log_term + term(size[a])) / size[a]) * (
            F32_TENTH * merge_scale
        )
        if d * d < bound:
            total = size[a] + size[b]
            m = (size[a] * mean[a] + size[b] * mean[b]) / total
            keep, lose = min(a, b), max(a, b)
            mean[keep], size[keep], parent[lose] = m, total, keep

    out = [math.trunc(mean[root(p)]) for p in range(count)]
    return np.array(out, dtype=image.dtype).reshape(shape)


def levels_for(values, itemsize, levels):
    """The level count g from the caller's choice: None (or "auto") takes
    256 for 8-bit pixels, else the smallest power of two of at least 256
    holding max - min + 1 of the values; "dtype" the type's range."""
    if levels == "dtype":
        return 1 << (8 * itemsize)
    if levels not in (None, "auto"):
        return int(levels)
    if itemsize == 1 or not values:
        return 256
    span = max(values) - min(values) + 1
    g = 256
    while g < span:
        g *= 2
    return g


def segment_channels(
    image,
    q,
    channel_axis=None,
    levels=None,
    mask=None,
    value_range=None,
    min_size=0,
    running=False,
):
    """Segments an image with one or more channels per pixel.

    Returns (labels, count, sizes, region_means, means) as the module's
    function does. Without channel_axis the image is grey and this is the
    algorithm of segment() above. With it, the pixels along that axis are
    the channels of one pixel: a pair's key is its largest channel
    difference, and two regions merge only when every channel's squared mean
    difference is below the grey bound for their sizes.

    levels: g in the bound (see levels_for). mask: True where segmented;
    other pixels are in no pair, no region and no count (label 0, their own
    values in means). Signed pixels are offset by half their type's range;
    float pixels need value_range=(lo, hi) and become steps
    round((v - lo) / (hi - lo) * (g - 1)), NaN pixels masked. region_means
    are exact (Python's int / int rounds once), means their truncation;
    with running=True both come from the merge's running means instead, as
    the six classes report them. min_size: see absorb_small().
    """
    image = np.asarray(image)
    grey = channel_axis is None
    pixels = image[..., np.newaxis] if grey else np.moveaxis(image, channel_axis, -1)
    shape = pixels.shape[:-1]
    channels = pixels.shape[-1]
    count = int(np.prod(shape))
    raw = [[v.item() for v in pixel] for pixel in pixels.reshape(count, channels)]
    inside = [True] * count if mask is None else [bool(m) for m in np.asarray(mask).reshape(-1)]
    kind = image.dtype.kind
    if kind == "f":
        lo, hi = value_range
        inside = [ok and not any(math.isnan(v) for v in pixel) for ok, pixel in zip(inside, raw)]
        g = 65536 if levels in (None, "auto") else int(levels)
        values = [
            [round((v - lo) / (hi - lo) * (g - 1)) if ok else 0 for v in pixel]
            for ok, pixel in zip(inside, raw)
        ]
    else:
        offset = 1 << (8 * image.dtype.itemsize - 1) if kind == "i" else 0
        values = [[v + offset for v in pixel] for pixel in raw]
        g = levels_for(
            [v for ok, pixel in zip(inside, values) if ok for v in pixel],
            image.dtype.itemsize,
            levels,
        )
    segmented = sum(inside)

    with np.errstate(all="ignore"):
        merge_scale = float(np.float64(float(g) * float(g)) / np.float64(q + q))
    # Pixels, not pixels times channels: the bound is about how many places
    # the image has, whatever each place holds; and only those segmented.
    log_term = float(np.float32(2.0 * math.log(6 * segmented))) if segmented else -math.inf

    ndim = len(shape)
    strides = [1, shape[-1], shape[-1] * shape[-2]][:ndim]
    pairs = []
    for p, coords in enumerate(np.ndindex(*shape)):
        for k in range(ndim):
            axis = ndim - 1 - k
            if coords[axis] + 1 < shape[axis]:
                q_pixel = p + strides[k]
                if not (inside[p] and inside[q_pixel]):
                    continue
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
        logarithm = logf(np.float32(1.0) + f)
        m = np.float32(min(g, n))
        return float(np.float32(m * logarithm))

    for _, _, p, q_pixel in pairs:
        a, b = root(p), root(q_pixel)
        if a == b:
            continue
        bound = ((term(size[b]) + log_term) / size[b] + (log_term + term(size[a])) / size[a]) * (
            F32_TENTH * merge_scale
        )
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
        if not inside[p]:
            continue
        r = root(p)
        if r not in label_of_root:
            label_of_root[r] = len(label_of_root) + 1
        labels[p] = label_of_root[r]
    roots = sorted(label_of_root, key=label_of_root.get)
    sums = [[0] * channels for _ in roots]
    for p in range(count):
        if labels[p]:
            for c in range(channels):
                sums[labels[p] - 1][c] += (
                    raw[p][c] if kind != "f" else fractions.Fraction(raw[p][c])
                )
    sizes = [size[r] for r in roots]
    if min_size > 1:
        labels, sums, sizes = absorb_small(labels.reshape(shape), sums, sizes, min_size)
        labels = labels.reshape(-1)
    number = len(sizes)

    if running:
        if min_size > 1:
            raise ValueError("running means and min_size do not go together")
        region_rows = [mean[r] for r in roots]
        truncated = [[math.trunc(m) for m in row] for row in region_rows]
    else:
        region_rows = [[float(s / n) for s in row] for row, n in zip(sums, sizes)]
        truncated = [[trunc_div(s, n) for s in row] for row, n in zip(sums, sizes)]
    region_means = np.array(region_rows, dtype=np.float64).reshape(number, channels)

    out_dtype = image.dtype.newbyteorder("=")
    if kind == "f":
        rows = [list(row) for row in region_means.astype(out_dtype)]
    else:
        rows = truncated
    out = np.array(
        [rows[labels[p] - 1] if labels[p] else raw[p] for p in range(count)], dtype=out_dtype
    ).reshape(shape + (channels,))
    if grey:
        region_means = region_means[:, 0]
        means = out[..., 0]
    else:
        means = np.moveaxis(out, -1, channel_axis)
    return labels.reshape(shape), number, np.array(sizes, dtype=np.int64), region_means, means


def trunc_div(s, n):
    """s / n truncated toward zero, exactly (s an int or a Fraction)."""
    q = abs(s) // n
    return int(q if s >= 0 else -q)


def absorb_small(labels, sums, sizes, k):
    """The smallest-region rule, one join at a time: of the regions below k
    pixels that touch another region along an axis, the smallest (then the
    smaller label) joins the touching region whose exact means differ least
    (the largest difference over the channels; then the smaller label),
    under the smaller of the two labels; sums and sizes add. Ends when no
    region below k touches another. Returns labels numbered anew by first
    pixel, sums and sizes in that order."""
    labels = labels.copy()
    sums = {label + 1: list(row) for label, row in enumerate(sums)}
    sizes = {label + 1: n for label, n in enumerate(sizes)}
    ndim = labels.ndim

    def touching():
        near = {label: set() for label in sizes}
        for axis in range(ndim):
            a = np.moveaxis(labels, axis, 0)
            for x, y in zip(a[:-1].reshape(-1), a[1:].reshape(-1)):
                if x and y and x != y:
                    near[int(x)].add(int(y))
                    near[int(y)].add(int(x))
        return near

    def mean(label):
        return [float(s / sizes[label]) for s in sums[label]]

    while True:
        near = touching()
        small = sorted((n, label) for label, n in sizes.items() if n < k and near[label])
        if not small:
            break
        _, region = small[0]
        m = mean(region)
        best = min(near[region], key=lambda o: (max(abs(a - b) for a, b in zip(m, mean(o))), o))
        keep, lose = min(region, best), max(region, best)
        labels[labels == lose] = keep
        sums[keep] = [a + b for a, b in zip(sums[keep], sums[lose])]
        sizes[keep] += sizes.pop(lose)
        del sums[lose]

    order = {}
    for label in labels.reshape(-1):
        if label and int(label) not in order:
            order[int(label)] = len(order) + 1
    renumbered = np.zeros_like(labels)
    for old, new in order.items():
        renumbered[labels == old] = new
    olds = sorted(order, key=order.get)
    return renumbered, [sums[label] for label in olds], [sizes[label] for label in olds]
