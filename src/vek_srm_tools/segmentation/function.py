"""segment(), sweep() and auto_levels(): the caller's image prepared for
the engine, merged at one Q, several, or the Q of a target region count,
and the merged regions labelled with their exact statistics."""

from . import checks
from .prepared import Prepared
from .progress import Progress
from .search import search_q


def segment(
    image,
    q=checks.DEFAULT_Q,
    *,
    channel_axis=None,
    levels=None,
    mask=None,
    value_range=None,
    regions=None,
    min_size=0,
    progress=None,
):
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
    value_range : (lo, hi) or None, optional
        Each end a finite number or a percentile of the segmented values as
        a string, "p0" to "p100" (e.g. ``("p0.5", "p99.5")``, or
        ``("p1", 4000)``); percentiles are taken over every channel of the
        segmented pixels, NaN and infinities left out, and must give lo <
        hi. ``seg.value_range`` reports the range used and ``seg.clipped``
        how many pixels were clipped to it.
        For float images, required: every value v becomes the step
        round((v - lo) / (hi - lo) * (levels - 1)) (to nearest, ties to
        even), and the merge works on the steps. NaN pixels are not
        segmented. A value beyond an end given as a percentile is clipped
        to it; one beyond an end given as a number is refused (there the
        range is the values' scale, and such a value means it is wrong).
        For integer images, optional: segmented values beyond the range
        (either end) are clipped to the whole numbers inside it, so that a
        few outliers set neither the levels nor the regions; with
        ``levels=None`` g follows from the span of the range (within the
        pixel type) as it would from the data's, 8-bit pixels included.
        The regions' means are those of the clipped values.
    regions : int or None, optional
        A target region count instead of `q`: Q is searched from 1/16 to
        2^20 on log(count) against log(Q), starting at 32 (the pair order
        sorted once), until a count lies within 0.5 % of `regions` (exactly
        on it below 200) or Q is known to a few parts in a million; of the
        values tried, the one whose count is nearest to `regions` (of equal
        distances, the smaller Q) is used; ``seg.q`` reports it.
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
        range, the mask's shape is not the image's, `value_range` is not
        an increasing pair of finite numbers or percentiles (or its
        percentiles give no lo < hi, or an integer range holds fewer than
        two whole numbers), or a segmented float value lies beyond an end
        given as a number.
    numpy.exceptions.AxisError
        If `channel_axis` is not an axis of the image.
    KeyboardInterrupt
        On Ctrl-C, within about a second.

    Notes
    -----
    Signed integers are segmented exactly as the same values offset into
    the unsigned type of the same width; ``region_means`` and ``means`` are
    in the input's own units and type.

    An integer range sets g as the data's span would: ``segment(t1,
    value_range=("p0.5", "p99.5"))`` on a 16-bit MRI whose values reach
    30,393 while 99 % lie from 751 to 13,015 clips the few bright voxels
    and takes g = 16,384 from the range, not 32,768 from the outliers.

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
    q, regions = checks.check_target(q, regions)
    min_size = checks.check_count(min_size, "min_size", 0)
    prepared = Prepared(image, channel_axis, levels, mask, value_range)
    tracker = Progress(progress)
    engine = prepared.engine()
    try:
        if regions is None:
            merged = engine.merge(q, tracker.stage(0.0, 0.9), keep_order=False)
        else:
            counting = _Counting(engine)
            q = search_q(counting, regions, tracker.stage, 0.0, 0.9)
            merged = counting.count
        seg = prepared.segmentation(engine, q, min_size, tracker.stage(0.9, 1.0), merged)
    finally:
        engine.release()
    tracker.finish()
    return seg


class _Counting:
    """The engine as search_q drives it, keeping the region count of its
    last merge (the one the result is taken from)."""

    def __init__(self, engine):
        self.engine = engine
        self.count = None

    def merge(self, q, progress=None, keep_order=True):
        self.count = self.engine.merge(q, progress, keep_order=keep_order)
        return self.count


def sweep(image, qs, *, channel_axis=None, levels=None, mask=None, value_range=None, labels=False):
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
    qs = [checks.check_q(q) for q in qs]
    labels = checks.check_flag(labels, "labels")
    prepared = Prepared(image, channel_axis, levels, mask, value_range)
    results = []
    engine = prepared.engine()
    try:
        for k, q in enumerate(qs):
            count = engine.merge(q, None, keep_order=k + 1 < len(qs))
            results.append(
                prepared.segmentation(engine, q, merged=count) if labels else (q, count)
            )
    finally:
        engine.release()
    return results


def auto_levels(image, *, channel_axis=None, mask=None, value_range=None):
    """The number of levels g that :func:`segment` uses with ``levels=None``.

    256 for 8-bit pixels; for wider integer pixels the smallest power of two,
    at least 256, holding the span of the segmented values (over all
    channels); with a `value_range` on integer pixels, the same from the
    range's span; 65536 for float images (which need `value_range`).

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
    return Prepared(image, channel_axis, None, mask, value_range, build=False).levels
