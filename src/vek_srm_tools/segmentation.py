"""The segmentation function: labels, region statistics and means, for grey
and multichannel images and volumes of integer or floating-point pixels;
sweeps over Q and a target region count; small regions absorbed."""

import math
import numbers
import operator

import numpy as np

from . import _core
from .limits import (ENGINE_DTYPES, FLOAT_DTYPES, MAX_CHANNELS, MAX_EXTENT, MAX_PIXELS,
                     SIGNED_DTYPES)

MAX_LEVELS = 2**32
# The level count of float images by default: steps of 1/65535 of the range.
FLOAT_LEVELS = 65536
# Where a target region count looks for its Q, on a logarithmic scale.
Q_SEARCH = (1 / 16, 2.0**20)

_INTEGER_TYPES = set(ENGINE_DTYPES + SIGNED_DTYPES)
_FLOAT_TYPES = set(FLOAT_DTYPES)
_ACCEPTED = "uint8, uint16, uint32, int8, int16, int32, and float32 or float64 with value_range"


class _DefaultQ(float):
    """Q = 32, the default: an object of its own, so that segment() can tell
    a Q given by the caller (which excludes `regions`) from none."""

    __slots__ = ()


_DEFAULT_Q = _DefaultQ(32.0)


class Segmentation:
    """The result of :func:`segment`.

    Attributes
    ----------
    labels : ndarray of int32, the image's spatial shape
        Every pixel's region, numbered 1 .. ``count`` in the order of each
        region's first pixel in C order; 0 where the pixel was not
        segmented (masked out, or NaN).
    count : int
        The number of regions.
    sizes : ndarray of int64, shape (count,)
        ``sizes[i]`` is the number of pixels of label ``i + 1``.
    region_means : ndarray of float64, shape (count,) or (count, C)
        The exact mean of every region (of every channel of it), in the
        input's units: the exact sum of its values divided once by its size.
    means : ndarray of the input's shape and pixel type
        Every pixel holds its region's means (truncated toward zero for
        integer pixels); pixels that were not segmented hold their own
        values.
    q : float
        The Q used.
    levels : int
        The number of levels g used in the merge bound.
    """

    __slots__ = ("labels", "count", "sizes", "region_means", "means", "q", "levels")

    def __init__(self, labels, count, sizes, region_means, means, q=None, levels=None):
        self.labels = labels
        self.count = count
        self.sizes = sizes
        self.region_means = region_means
        self.means = means
        self.q = q
        self.levels = levels

    def __repr__(self):
        return (f"<Segmentation of shape {self.labels.shape}: {self.count} regions at "
                f"q={self.q!r}, levels={self.levels}, means {self.means.dtype}>")


def segment(image, q=_DEFAULT_Q, *, channel_axis=None, levels=None, mask=None,
            value_range=None, regions=None, min_size=0, progress=None):
    """Segments a grey or multichannel 2-D image or 3-D volume by
    Statistical Region Merging.

    Every pixel starts as a region of its own; pairs of neighbouring pixels
    (4-neighbourhood in 2-D, 6 in 3-D) are visited from the most to the
    least similar, and the two regions they touch merge while the
    difference of their means stays below a statistical bound. In a
    multichannel image a pair is as different as its most different
    channel, and regions merge only when every channel passes the bound.

    Parameters
    ----------
    image : array_like
        A 2-D image (height, width) or 3-D volume (depth, height, width),
        with one more axis for channels when `channel_axis` is given. Pixel
        types: uint8, uint16, uint32, int8, int16, int32; float32 and
        float64 with `value_range`. Any byte order and strides; the array
        is only read.
    q : float, optional
        The statistical complexity, finite and greater than 0 (default 32):
        the merge bound scales with 1/q, so a larger q keeps more, smaller
        regions. Not together with `regions`.
    channel_axis : int or None, optional
        The axis that holds the channels (negative counts from the end), or
        None for a grey image. At most ``MAX_CHANNELS`` channels.
    levels : None, "auto", "dtype" or int, optional
        g, the number of levels in the merge bound (which grows with g^2).
        None or "auto": 256 for 8-bit pixels; for wider integer pixels the
        smallest power of two, at least 256, that holds the span of the
        values (largest minus smallest plus one, over all channels and the
        segmented pixels only), so that a 12-bit image in uint16 gets 4096
        and 8-bit values in uint16 segment as in uint8; 65536 for floats.
        "dtype": 2 to the pixel type's bits, as the classes of ``vek_srm``
        use. An int from 2 to 2^32; one below the data's span merges less.
    mask : array_like of bool or None, optional
        The image's spatial shape (no channel axis); True where pixels are
        segmented. The others get label 0, belong to no region and count in
        no size, mean or bound, and no region reaches through them.
    value_range : (float, float) or None, optional
        For float images, required: (lo, hi) with lo < hi, both finite.
        Every value v becomes the step round((v - lo) / (hi - lo) *
        (levels - 1)) (to nearest, ties to even), and the merge works on the
        steps. NaN pixels are not segmented. Not for integer images, which
        are segmented on their own values.
    regions : int or None, optional
        A target region count instead of `q`: Q is chosen by bisection on a
        logarithmic scale from 1/16 to 2^20, and of the values tried, the
        one whose count is nearest to `regions` (of equal distances, the
        smaller Q) is used; ``seg.q`` reports it.
    min_size : int, optional
        After the merge, every region below this many pixels joins its
        nearest neighbour (see Notes), unless it has none. 0 or 1 (the
        default 0) change nothing.
    progress : callable or None, optional
        Called now and then from the calling thread with the share of the
        whole call done, a float from 0 to 1 that never decreases and ends
        at exactly 1.0. An exception it raises stops the segmentation and is
        raised by this function.

    Returns
    -------
    Segmentation
        With ``labels``, ``count``, ``sizes``, ``region_means``, ``means``,
        ``q`` and ``levels``.

    Raises
    ------
    TypeError
        If the pixel type is not one of those above (bool, int64, uint64,
        float16, complex ...), a float image comes without `value_range`,
        both `q` and `regions` are given, an argument has the wrong type
        (bool for q, channel_axis, levels, regions or min_size included), or
        the mask is not boolean.
    ValueError
        If q is not finite and positive, the image is not 2-D or 3-D, the
        channel count is 0 or above ``MAX_CHANNELS``, the image has more
        than ``MAX_PIXELS`` pixels, levels, regions or min_size are out of
        range, the mask's shape is not the image's, `value_range` is given
        for an integer image or is not an increasing pair of finite
        numbers, or a segmented float value lies outside it.
    numpy.exceptions.AxisError
        If `channel_axis` is not an axis of the image.
    KeyboardInterrupt
        On Ctrl-C, within about a second.

    Notes
    -----
    Signed integers are segmented exactly as the same values offset into
    the unsigned type of the same width; ``region_means`` and ``means`` are
    in the input's own units and type.

    With ``levels="dtype"``, and by default for 8-bit pixels, a grey image
    without mask is segmented exactly as by the class of its type and
    dimension (``vek_srm.SRM2D_u8`` ...): the same regions. ``means`` is
    the truncation of the exact region means, where the classes truncate a
    running mean; where that falls just below an integer (a region summing
    to 3894 over 59 pixels reads 65.99999999999997 there), ``means`` is one
    level higher than the classes' ``get_result()``.

    With `min_size` k, the smallest region below k (of equal sizes, the
    smaller label) joins the neighbouring region whose exact means differ
    least (the largest difference over the channels; of equal differences,
    the smaller label), taking the smaller label; a joined region is taken
    again while still below k. Neighbours touch along an axis; masked
    pixels are nobody's neighbour. Labels are then numbered anew in the
    order of each region's first pixel.

    The interpreter lock is released while the engine works, so threads can
    segment different images at once. A call uses at most two threads: the
    calling one, and, while no other call of the engine is running in the
    process, a second one that sorts half the neighbour pairs (images of at
    least 262,144 pixels held in 8 or 16 bits), sets up half the regions
    (at least 1,048,576 pixels) and faults in half of each table of 32 MiB
    or more. The merge itself runs on the calling thread, and results are
    the same either way. Set the environment variable
    ``VEK_SRM_THREADS=1`` (before the first call) to keep every call on its
    calling thread.

    Examples
    --------
    >>> import numpy as np
    >>> from vek_srm_tools import segment
    >>> image = np.zeros((4, 6), np.uint8)
    >>> image[:, 3:] = 200
    >>> seg = segment(image, q=32)
    >>> seg.count
    2
    >>> seg.labels
    array([[1, 1, 1, 2, 2, 2],
           [1, 1, 1, 2, 2, 2],
           [1, 1, 1, 2, 2, 2],
           [1, 1, 1, 2, 2, 2]], dtype=int32)
    >>> seg.sizes
    array([12, 12])
    >>> seg.region_means
    array([  0., 200.])
    >>> seg.q, seg.levels
    (32.0, 256)

    A mask leaves pixels out, and signed or float pixels keep their units:

    >>> ct = np.full((4, 6), -1000, np.int16)
    >>> ct[:, 3:] = 40
    >>> inside = np.ones((4, 6), bool)
    >>> inside[0] = False
    >>> seg = segment(ct, mask=inside)
    >>> seg.labels[:2]
    array([[0, 0, 0, 0, 0, 0],
           [1, 1, 1, 2, 2, 2]], dtype=int32)
    >>> seg.region_means, seg.levels
    (array([-1000.,    40.]), 2048)
    >>> ndvi = np.array([[0.1, 0.1, np.nan, 0.8]], np.float32)
    >>> segment(ndvi, value_range=(-1.0, 1.0)).labels
    array([[1, 1, 0, 2]], dtype=int32)
    """
    if regions is None:
        q = _check_q(q)
    else:
        if q is not _DEFAULT_Q:
            raise TypeError("give q or regions, not both")
        regions = _check_count(regions, "regions", 1)
    min_size = _check_count(min_size, "min_size", 0)
    prepared = _Prepared(image, channel_axis, levels, mask, value_range)
    tracker = _Progress(progress)
    engine = prepared.engine()
    try:
        if regions is None:
            engine.merge(q, tracker.stage(0.0, 0.9), keep_order=False)
        else:
            q = _search_q(engine, regions, tracker.stage, 0.0, 0.9)
        seg = prepared.segmentation(
            engine.result(min_size, prepared.offset, prepared.values, tracker.stage(0.9, 1.0)), q)
    finally:
        engine.release()
    tracker.finish()
    return seg


def sweep(image, qs, *, channel_axis=None, levels=None, mask=None, value_range=None,
          labels=False):
    """Segments one image with several values of Q, sorting its neighbour
    pairs once.

    The order in which the merge visits the pairs does not depend on Q, so
    every value after the first costs only the merge itself.

    Parameters
    ----------
    image, channel_axis, levels, mask, value_range
        As for :func:`segment`.
    qs : iterable of float
        The values of Q, each finite and greater than 0.
    labels : bool, optional
        False (the default): return only the region counts. True: return
        every segmentation, as :func:`segment` returns it.

    Returns
    -------
    list of (float, int) or list of Segmentation
        In the order of `qs`: ``(q, count)`` pairs, or the segmentations.

    Raises
    ------
    TypeError, ValueError, numpy.exceptions.AxisError
        As :func:`segment` raises them, for the image and every value of Q.

    Examples
    --------
    >>> import numpy as np
    >>> from vek_srm_tools import sweep
    >>> image = np.repeat(np.arange(0, 240, 30, dtype=np.uint8), 8).reshape(8, 8)
    >>> sweep(image, [1, 2, 8, 16, 32])
    [(1.0, 1), (2.0, 2), (8.0, 3), (16.0, 4), (32.0, 8)]
    """
    qs = [_check_q(q) for q in qs]
    if not isinstance(labels, (bool, np.bool_)):
        raise TypeError(f"labels must be True or False, not {type(labels).__name__}")
    prepared = _Prepared(image, channel_axis, levels, mask, value_range)
    results = []
    engine = prepared.engine()
    try:
        for k, q in enumerate(qs):
            count = engine.merge(q, None, keep_order=k + 1 < len(qs))
            if labels:
                results.append(prepared.segmentation(
                    engine.result(0, prepared.offset, prepared.values, None), q))
            else:
                results.append((q, count))
    finally:
        engine.release()
    return results


def auto_levels(image, *, channel_axis=None, mask=None, value_range=None):
    """The number of levels g that :func:`segment` uses with ``levels=None``.

    256 for 8-bit pixels; for wider integer pixels the smallest power of two,
    at least 256, holding the span of the segmented values (over all
    channels); 65536 for float images (which need `value_range`).

    Parameters
    ----------
    image, channel_axis, mask, value_range
        As for :func:`segment`; only the pixels the mask selects (and, of
        floats, those not NaN) count.

    Returns
    -------
    int
        g, as ``segment(image, ...).levels`` reports it.

    Raises
    ------
    TypeError, ValueError, numpy.exceptions.AxisError
        As :func:`segment` raises them for the image and these arguments.

    Examples
    --------
    >>> import numpy as np
    >>> from vek_srm_tools import auto_levels
    >>> auto_levels(np.array([[0, 4095]], np.uint16))
    4096
    >>> auto_levels(np.array([[1000, 1255]], np.uint16))
    256
    """
    return _Prepared(image, channel_axis, None, mask, value_range, build=False).levels


class _Prepared:
    """The caller's image checked and laid out for the engine: native-order
    unsigned pixels, channels last, C-contiguous; signed pixels offset by
    their sign bit, floats turned into steps; the mask as bytes."""

    def __init__(self, image, channel_axis, levels, mask, value_range, build=True):
        array = np.asarray(image)
        dtype = array.dtype.newbyteorder("=")
        _check_dtype(dtype)
        self.dtype = dtype
        self.channel_axis = channel_axis

        if channel_axis is None:
            spatial = array.shape
            layout = array[..., np.newaxis]
            self.axis = None
        else:
            axis = _normalize_axis(channel_axis, array.ndim)
            channels = array.shape[axis]
            spatial = array.shape[:axis] + array.shape[axis + 1:]
            if not 1 <= channels <= MAX_CHANNELS:
                raise ValueError(f"the channel axis {channel_axis} holds {channels} channels; "
                                 f"1 to {MAX_CHANNELS} are supported")
            layout = np.moveaxis(array, axis, -1)
            self.axis = axis
        if len(spatial) not in (2, 3):
            hint = ("" if channel_axis is not None else
                    "; give channel_axis for a colour or multichannel image")
            raise ValueError(f"expected a 2-D image or a 3-D volume, got spatial shape "
                             f"{spatial}{hint}")
        total = math.prod(spatial)
        if any(n > MAX_EXTENT for n in spatial) or total > MAX_PIXELS:
            raise ValueError(f"an image of shape {spatial} ({total} pixels) is beyond the limit "
                             f"of {MAX_PIXELS} pixels and {MAX_EXTENT} per axis")
        self.spatial = spatial

        segmented = _check_mask(mask, spatial)
        self.offset = 0
        self.values = None
        if dtype.kind == "f":
            if value_range is None:
                raise TypeError(
                    f"a {dtype} image needs value_range=(lo, hi): the values from lo to hi are "
                    f"divided into `levels` steps (65536 by default); it is never cast silently")
            lo, hi = _check_range(value_range)
            values = np.ascontiguousarray(layout, dtype=dtype)
            nan = np.isnan(values).any(axis=-1)
            if nan.any():
                segmented = ~nan if segmented is None else segmented & ~nan
            chosen = values if segmented is None else values[segmented]
            if chosen.size:
                low, high = chosen.min(), chosen.max()
                if low < lo or high > hi:
                    raise ValueError(f"the values run from {low} to {high}, beyond value_range "
                                     f"({lo}, {hi}); give a range that holds them")
            self.levels = _float_levels(levels)
            if build:
                self.values = values
                self.pixels = _steps(values, lo, hi, self.levels, segmented)
        else:
            if value_range is not None:
                raise ValueError(
                    f"value_range is for float images; a {dtype} image is segmented on its own "
                    "values (choose the bound's number of levels with levels=)")
            if dtype.kind == "i":
                bits = 8 * dtype.itemsize
                self.offset = 1 << (bits - 1)
                unsigned = np.dtype(f"u{dtype.itemsize}")
                pixels = np.ascontiguousarray(layout, dtype=dtype).view(unsigned)
                pixels = pixels ^ unsigned.type(self.offset)
            else:
                pixels = np.ascontiguousarray(layout, dtype=dtype)
            self.levels = _integer_levels(levels, pixels, segmented)
            self.pixels = pixels
        self.mask = None if segmented is None else np.ascontiguousarray(segmented).view(np.uint8)
        self.segmented = total if segmented is None else int(np.count_nonzero(segmented))

    def engine(self):
        return _core.Engine(self.pixels, self.levels, self.mask, self.segmented)

    def segmentation(self, result, q):
        labels, count, sizes, region_means, means = result
        if self.values is not None:
            means = self._float_means(labels, region_means)
        elif self.offset:
            means = means.view(self.dtype)
        if self.axis is None:
            region_means = region_means.reshape(count)
            means = means.reshape(self.spatial)
        else:
            means = np.moveaxis(means, -1, self.axis)
        return Segmentation(labels, count, sizes, region_means, means, q, self.levels)

    def _float_means(self, labels, region_means):
        table = np.concatenate([np.zeros((1, region_means.shape[1])), region_means])
        means = table.astype(self.dtype)[labels]
        if self.mask is not None:
            outside = self.mask == 0
            means[outside] = self.values[outside]
        return means


class _Progress:
    """The caller's progress callable, fed the share of the whole call: each
    stage of the work maps its own 0..1 into its part of the call, and no
    value is reported below one already reported."""

    def __init__(self, callback):
        self.callback = callback
        self.last = 0.0

    def stage(self, start, end):
        if self.callback is None:
            return None

        def report(done):
            value = start + (end - start) * min(max(done, 0.0), 1.0)
            if value > self.last:
                self.last = value
                self.callback(value)
        return report

    def finish(self):
        if self.callback is not None and self.last < 1.0:
            self.last = 1.0
            self.callback(1.0)


def _search_q(engine, target, stage, start, end):
    """Bisects log2(Q) over Q_SEARCH for the count nearest to target; leaves
    the engine merged at the Q it returns. At most 24 merges: the two ends,
    21 halvings (Q then known to a few parts in a million) and, when the
    best was not the last, that one again."""
    runs = 24
    tried = {}
    last = [None]

    def count_at(exponent):
        q = 2.0**exponent
        k = len(tried)
        count = engine.merge(q, stage(start + (end - start) * k / runs,
                                      start + (end - start) * (k + 1) / runs))
        tried[q] = count
        last[0] = q
        return count

    lo, hi = math.log2(Q_SEARCH[0]), math.log2(Q_SEARCH[1])
    if count_at(lo) < target and count_at(hi) > target:
        # The count grows with Q in practice, though nothing guarantees it:
        # the bisection steers by it, and the best of all tries is kept.
        for _ in range(21):
            mid = (lo + hi) / 2
            count = count_at(mid)
            if count == target:
                break
            if count < target:
                lo = mid
            else:
                hi = mid
    best = min(tried, key=lambda q: (abs(tried[q] - target), q))
    if best != last[0]:
        engine.merge(best, stage(start + (end - start) * (runs - 1) / runs, end), keep_order=False)
    return best


def _check_dtype(dtype):
    if dtype in _INTEGER_TYPES or dtype in _FLOAT_TYPES:
        return
    if dtype.kind == "b":
        hint = "convert it, e.g. image.astype(np.uint8), or pass it as mask="
    elif dtype.kind in "iu":
        hint = ("convert to a 32-bit type when the values fit, or to float64 with "
                "value_range=(lo, hi)")
    elif dtype.kind == "f":
        hint = "convert to float32 or float64 and give value_range=(lo, hi)"
    elif dtype.kind == "c":
        hint = "segment a real part, e.g. np.abs(image), as float64 with value_range=(lo, hi)"
    else:
        hint = "convert to one of those first"
    raise TypeError(f"pixel type {dtype} is not supported: accepted are {_ACCEPTED}; {hint}")


def _check_q(q):
    if isinstance(q, (bool, np.bool_)) or not isinstance(q, numbers.Real):
        raise TypeError(f"q must be a real number, not {type(q).__name__}")
    q = float(q)
    if not (math.isfinite(q) and q > 0):
        raise ValueError(f"q must be finite and greater than 0, got {q}")
    return q


def _check_count(value, name, smallest):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    if value < smallest:
        raise ValueError(f"{name} must be at least {smallest}, got {value}")
    return value


def _check_mask(mask, spatial):
    """The mask as a C-contiguous bool array, or None when it selects every pixel."""
    if mask is None:
        return None
    mask = np.asarray(mask)
    if mask.dtype != np.bool_:
        raise TypeError(f"mask must be a boolean array (True where segmented), not {mask.dtype}; "
                        "e.g. mask=(image > 0) or mask.astype(bool)")
    if mask.shape != tuple(spatial):
        raise ValueError(f"the mask's shape {mask.shape} is not the image's spatial shape "
                         f"{tuple(spatial)}")
    if mask.all():
        return None
    return np.ascontiguousarray(mask)


def _check_range(value_range):
    try:
        lo, hi = value_range
    except (TypeError, ValueError):
        raise TypeError("value_range must be a pair (lo, hi)") from None
    for v in (lo, hi):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            raise TypeError(f"value_range must hold two real numbers, not {type(v).__name__}")
    lo, hi = float(lo), float(hi)
    if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi and math.isfinite(hi - lo)):
        raise ValueError(f"value_range must be finite with lo < hi, got ({lo}, {hi})")
    return lo, hi


def _requested_levels(levels):
    """None for "auto", "dtype", or a checked int."""
    if levels is None or (isinstance(levels, str) and levels == "auto"):
        return None
    if isinstance(levels, str):
        if levels == "dtype":
            return levels
        raise ValueError(f'levels must be "auto", "dtype" or an integer, not {levels!r}')
    if isinstance(levels, (bool, np.bool_)) or not isinstance(levels, numbers.Integral):
        raise TypeError(f'levels must be None, "auto", "dtype" or an integer, not '
                        f"{type(levels).__name__}")
    levels = int(levels)
    if not 2 <= levels <= MAX_LEVELS:
        raise ValueError(f"levels must be from 2 to 2**32, got {levels}")
    return levels


def _integer_levels(levels, pixels, segmented):
    requested = _requested_levels(levels)
    bits = 8 * pixels.dtype.itemsize
    if requested == "dtype":
        return 1 << bits
    if requested is not None:
        return requested
    if bits == 8:
        return 256
    chosen = pixels if segmented is None else pixels[segmented]
    if chosen.size == 0:
        return 256
    span = int(chosen.max()) - int(chosen.min()) + 1
    return max(256, 1 << (span - 1).bit_length())


def _float_levels(levels):
    requested = _requested_levels(levels)
    if requested == "dtype":
        raise ValueError('levels="dtype" has no meaning for float pixels: give a number of '
                         f"steps, or None for {FLOAT_LEVELS}")
    return FLOAT_LEVELS if requested is None else requested


def _steps(values, lo, hi, levels, segmented):
    """round((v - lo) / (hi - lo) * (levels - 1)) in float64, 0 where not segmented."""
    work = values.astype(np.float64)
    work -= lo
    work /= hi - lo
    work *= levels - 1
    np.rint(work, out=work)
    if segmented is not None:
        work[~segmented] = 0
    np.clip(work, 0, levels - 1, out=work)
    return work.astype(np.uint16 if levels <= 65536 else np.uint32)


def _normalize_axis(axis, ndim):
    if isinstance(axis, (bool, np.bool_)):
        raise TypeError("channel_axis must be an integer or None, not bool")
    try:
        axis = operator.index(axis)
    except TypeError:
        raise TypeError(f"channel_axis must be an integer or None, not "
                        f"{type(axis).__name__}") from None
    if not -ndim <= axis < ndim:
        raise np.exceptions.AxisError(axis, ndim, "channel_axis")
    return axis % ndim
