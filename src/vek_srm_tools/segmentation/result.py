"""What segment() returns."""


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
        return (
            f"<Segmentation of shape {self.labels.shape}: {self.count} regions at "
            f"q={self.q!r}, levels={self.levels}, means {self.means.dtype}>"
        )
