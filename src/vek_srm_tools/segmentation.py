"""The segmentation function: labels, region statistics and means, for grey
and multichannel images and volumes."""

import math
import numbers
import operator

import numpy as np

from . import _core
from .limits import ENGINE_DTYPES as ACCEPTED_DTYPES, MAX_CHANNELS, MAX_EXTENT, MAX_PIXELS


class Segmentation:
    """The result of :func:`segment`.

    Attributes
    ----------
    labels : ndarray of int32, the image's spatial shape
        Every pixel's region, numbered 1 .. ``count`` in the order of each
        region's first pixel in C order.
    count : int
        The number of regions.
    sizes : ndarray of int64, shape (count,)
        ``sizes[i]`` is the number of pixels of label ``i + 1``.
    region_means : ndarray of float64, shape (count,) or (count, C)
        The exact mean of every region (of every channel of it).
    means : ndarray of the input's shape and pixel type
        Every pixel holds its region's means, truncated toward zero.
    """

    __slots__ = ("labels", "count", "sizes", "region_means", "means")

    def __init__(self, labels, count, sizes, region_means, means):
        self.labels = labels
        self.count = count
        self.sizes = sizes
        self.region_means = region_means
        self.means = means

    def __repr__(self):
        return (f"<Segmentation of shape {self.labels.shape}: {self.count} regions, "
                f"means {self.means.dtype}>")


def segment(image, q=32.0, *, channel_axis=None, progress=None):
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
    image : array_like of uint8, uint16 or uint32
        A 2-D image (height, width) or 3-D volume (depth, height, width),
        with one more axis for channels when `channel_axis` is given. Any
        byte order and strides; the array is only read.
    q : float, optional
        The statistical complexity, finite and greater than 0: the merge
        bound scales with 1/q, so a larger q keeps more, smaller regions.
    channel_axis : int or None, optional
        The axis that holds the channels (negative counts from the end), or
        None for a grey image. At most ``MAX_CHANNELS`` channels.
    progress : callable or None, optional
        Called now and then from the calling thread with the share of the
        work done, a float from 0 to 1. An exception it raises stops the
        segmentation and is raised by this function.

    Returns
    -------
    Segmentation
        With ``labels``, ``count``, ``sizes``, ``region_means`` and
        ``means``.

    Raises
    ------
    TypeError
        If the pixel type is not uint8, uint16 or uint32.
    ValueError
        If q is not finite and positive, the image is not 2-D or 3-D, the
        channel count is 0 or above ``MAX_CHANNELS``, or the image has more
        than ``MAX_PIXELS`` pixels.
    numpy.exceptions.AxisError
        If `channel_axis` is not an axis of the image.
    KeyboardInterrupt
        On Ctrl-C, within about a second.

    Notes
    -----
    A grey image is segmented exactly as by the class of its type and
    dimension (``vek_srm.SRM2D_u8`` ...): ``means`` equals that class's
    ``get_result()``. The interpreter lock is released while the engine
    works, so threads can segment different images at once.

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
    """
    array = np.asarray(image)
    dtype = array.dtype
    if dtype.newbyteorder("=") not in ACCEPTED_DTYPES or dtype.kind != "u":
        raise TypeError(
            f"pixel type {dtype} is not supported: accepted are uint8, uint16 and uint32. "
            "Convert first, choosing the scale yourself, e.g. "
            "skimage.util.img_as_ubyte(image) or (image * 65535).round().astype(np.uint16) "
            "for floats in 0..1")
    if not isinstance(q, numbers.Real):
        raise TypeError(f"q must be a real number, not {type(q).__name__}")
    q = float(q)
    if not (math.isfinite(q) and q > 0):
        raise ValueError(f"q must be finite and greater than 0, got {q}")

    if channel_axis is None:
        spatial = array.shape
        channels = 1
        layout = array[..., np.newaxis]
    else:
        axis = _normalize_axis(channel_axis, array.ndim)
        channels = array.shape[axis]
        spatial = array.shape[:axis] + array.shape[axis + 1:]
        if not 1 <= channels <= MAX_CHANNELS:
            raise ValueError(f"the channel axis {channel_axis} holds {channels} channels; "
                             f"1 to {MAX_CHANNELS} are supported")
        layout = np.moveaxis(array, axis, -1)
    if len(spatial) not in (2, 3):
        hint = ("" if channel_axis is not None else
                "; give channel_axis for a colour or multichannel image")
        raise ValueError(f"expected a 2-D image or a 3-D volume, got spatial shape "
                         f"{spatial}{hint}")
    pixels = math.prod(spatial)
    if any(n > MAX_EXTENT for n in spatial) or pixels > MAX_PIXELS:
        raise ValueError(f"an image of shape {spatial} ({pixels} pixels) is beyond the limit "
                         f"of {MAX_PIXELS} pixels and {MAX_EXTENT} per axis")

    # The engine reads native-order pixels, channels interleaved: a copy
    # only when the caller's array is not laid out that way already.
    layout = np.ascontiguousarray(layout, dtype=dtype.newbyteorder("="))
    labels, count, sizes, region_means, values = _core.segment(layout, q, progress)
    if channel_axis is None:
        region_means = region_means.reshape(count)
        means = values.reshape(spatial)
    else:
        means = np.moveaxis(values, -1, axis)
    return Segmentation(labels, count, sizes, region_means, means)


def _normalize_axis(axis, ndim):
    try:
        axis = operator.index(axis)
    except TypeError:
        raise TypeError(f"channel_axis must be an integer or None, not "
                        f"{type(axis).__name__}") from None
    if not -ndim <= axis < ndim:
        raise np.exceptions.AxisError(axis, ndim, "channel_axis")
    return axis % ndim
