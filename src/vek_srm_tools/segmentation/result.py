"""What segment() returns."""


def regions_text(count):
    """ "1 region", "2 regions", "1,074 regions": a count of regions in
    words, as every message and status line says it."""
    return f"{count:,} region" + ("" if count == 1 else "s")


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
    value_range : ValueRange or None
        The value range used, its percentiles resolved to numbers: ``lo``,
        ``hi`` (``lo, hi = seg.value_range``) and ``percentiles`` (the
        percentile each end came from, None for a number); None without
        `value_range`.
    clipped : int
        How many segmented pixels had a value beyond the range clipped to
        it (a pixel counts once, however many of its channels were).
    merged : int or None
        The region count of the merge itself, before `min_size` absorbed
        the small regions (``count`` is after); None when not known.
    """

    __slots__ = (
        "labels",
        "count",
        "sizes",
        "region_means",
        "means",
        "q",
        "levels",
        "value_range",
        "clipped",
        "merged",
    )

    def __init__(
        self,
        labels,
        count,
        sizes,
        region_means,
        means,
        q=None,
        levels=None,
        *,
        value_range=None,
        clipped=0,
        merged=None,
    ):
        self.labels = labels
        self.count = count
        self.sizes = sizes
        self.region_means = region_means
        self.means = means
        self.q = q
        self.levels = levels
        self.value_range = value_range
        self.clipped = clipped
        self.merged = merged

    def table(self, spacing=None, channels=None, *, units=None, axes=None, affine=None):
        """The regions as columns, one row per label 1..count: a dict of
        NumPy arrays that pandas.DataFrame takes as it is.

        Parameters
        ----------
        spacing : sequence of float, optional
            The size of a pixel along each spatial axis (in the labels'
            axis order), for the physical size and centroid columns;
            None for pixels.
        channels : sequence of str, optional
            Names for the mean columns of a multichannel result.
        units : str or sequence of str, optional
            The unit of `spacing` (one for all axes, or one per axis); when
            every axis has the same one, the physical columns name it:
            "size_um2", "centroid_Y_um".
        axes : str, optional
            The letters of the labels' axes for the column names, "ZYX"
            (or "YX") by default.
        affine : array of shape (M + 1, ndim + 1), optional
            Pixel index (in the labels' axis order, then 1) to world
            coordinates (then 1), e.g. a NIfTI affine with its columns in
            the labels' order: adds the centroids there, "world_x",
            "world_y", "world_z" (with the unit named by `units`).

        Returns
        -------
        dict of str to ndarray
            "label", "pixels", "size" (in physical units), "mean" (or
            "mean_NAME" per channel), "min_Z"/"max_Z"... (the bounding box,
            inclusive), "centroid_Z"... (pixels),
            "centroid_Z_physical"... and the world coordinates; axes Z, Y, X
            (Y, X for an image).

        Examples
        --------
        >>> import numpy as np
        >>> from vek_srm_tools import segment
        >>> image = np.zeros((4, 6), np.uint8)
        >>> image[:, 3:] = 200
        >>> table = segment(image).table(spacing=(0.5, 0.5))
        >>> table["size"], table["mean"], table["centroid_X"]
        (array([3., 3.]), array([  0., 200.]), array([1., 4.]))
        >>> segment(image).table(spacing=(0.5, 0.5), units="mm")["size_mm2"]
        array([3., 3.])
        """
        from .region_table import region_table

        return region_table(
            self.labels,
            self.count,
            self.sizes,
            self.region_means,
            spacing,
            channels,
            units=units,
            axes=axes,
            affine=affine,
        )

    def __repr__(self):
        return (
            f"<Segmentation of shape {self.labels.shape}: {regions_text(self.count)} at "
            f"q={self.q!r}, levels={self.levels}, means {self.means.dtype}>"
        )
