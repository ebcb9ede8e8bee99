"""Statistical Region Merging of volumes larger than one machine's memory,
block by block on Dask.

    from vek_srm_tools import segment_chunked

    seg = segment_chunked(zarr.open_array("em.zarr"), q=32, chunks=256, overlap=8)
    seg.labels.to_zarr("labels.zarr")     # a Dask array: computed block by block
    seg.count, seg.sizes, seg.region_means

The steps, each in Dask tasks that hold one block at most:

1. g and |I|: the single call's rule for g (see segment()) applied to the
   span of the whole volume's segmented values, and |I| the number of
   segmented voxels, both from a Dask reduction over the blocks.
2. Each block, with `overlap` voxels of context on each side, is segmented
   exactly by the engine with the volume's g, Q and |I|; of its regions
   the task keeps those of its core, with exact sizes and per-channel sums,
   and the labels on the core's faces toward other blocks.
3. The regions that touch across a face are merged by the engine's merge
   test on their exact statistics, in one task that sees only the regions
   touching faces (see seams.py for the candidates and their order).
4. The regions are numbered 1..count in the order of their first voxels in
   C order over the whole volume, as segment() numbers them, and each
   block's labels are made global by a look-up table of its own.

With one block the result is segment()'s, labels, sizes and means. The
result depends on `chunks` and `overlap` only, never on the scheduler or
the number of workers.
"""

import itertools
import math
import numbers
import operator

import numpy as np

from ..segmentation import checks
from ..segmentation.levels import span_levels
from ..segmentation.limits import MAX_CHANNELS, size_problem
from ..segmentation.merge_rule import exact_means
from ..segmentation.pixel_types import ACCEPTED_TEXT, INTEGER_DTYPES, check_dtype
from ..segmentation.result import regions_text
from . import blocks
from .seams import merge_seams


class ChunkedSegmentation:
    """The result of :func:`segment_chunked`.

    Attributes
    ----------
    labels : dask.array.Array of int64, the volume's spatial shape
        Every voxel's region, numbered 1 .. ``count`` in the order of each
        region's first voxel in C order over the whole volume; 0 where the
        voxel was not segmented. Chunked as the blocks; computing a block
        looks up the labels the first pass kept (with keep_labels=False,
        segments the block again with its overlap).
    count : int
        The number of regions.
    sizes : ndarray of int64, shape (count,)
        ``sizes[i]`` is the number of voxels of label ``i + 1``.
    region_means : ndarray of float64, shape (count,) or (count, C)
        The exact mean of every region (of every channel of it), in the
        input's units: its exact sum divided once by its size.
    q, levels, chunks, overlap
        Q, the levels g, the blocks' chunks (per spatial axis, as Dask
        gives them) and the overlap used.
    """

    __slots__ = ("labels", "count", "sizes", "region_means", "q", "levels", "chunks", "overlap")

    def __init__(self, labels, count, sizes, region_means, q, levels, chunks, overlap):
        self.labels = labels
        self.count = count
        self.sizes = sizes
        self.region_means = region_means
        self.q = q
        self.levels = levels
        self.chunks = chunks
        self.overlap = overlap

    def __repr__(self):
        return (
            f"<ChunkedSegmentation of shape {self.labels.shape} in "
            f"{self.labels.npartitions} blocks: {regions_text(self.count)} at q={self.q!r}, "
            f"levels={self.levels}, overlap={self.overlap}>"
        )


def segment_chunked(
    array,
    q=32.0,
    *,
    chunks=None,
    overlap=0,
    levels=None,
    mask=None,
    channel_axis=None,
    keep_labels=True,
):
    """Segments a 2-D image or 3-D volume of any size block by block on
    Dask, merging the blocks' regions across the faces between them.

    Parameters
    ----------
    array : dask.array.Array, zarr array or array_like
        Integer pixels (uint8, uint16, uint32, int8, int16, int32) of a
        2-D image or 3-D volume, with a channel axis when `channel_axis`
        is given. Read block by block: a zarr array is never read whole.
    q : float, optional
        The statistical complexity, as for :func:`segment` (default 32).
    chunks : None, int or tuple of int, optional
        The blocks' extents per spatial axis (an int: the same on every
        axis). None: the array's own chunks (a Dask array's, or a zarr or
        HDF5 array's ``chunks``); an array without chunks is one block.
        A block with its overlap must fit the engine (``MAX_PIXELS``).
    overlap : int, optional
        Voxels of context on each side of a block (clipped at the volume's
        edges), segmented with the block and then cut away (default 0).
    levels, mask, channel_axis
        As for :func:`segment`; `mask` may be a Dask or zarr array. The
        rule of ``levels=None`` is applied to the span of the whole
        volume's segmented values.

    Returns
    -------
    ChunkedSegmentation
        ``labels`` (a Dask array of int64), ``count``, ``sizes``,
        ``region_means``, ``q``, ``levels``, ``chunks``, ``overlap``.

    Raises
    ------
    TypeError, ValueError, numpy.exceptions.AxisError
        As :func:`segment` raises them (float pixels, which need a value
        range there, are refused: segment their integer steps), and
        ValueError for chunks or an overlap that make a block too large.

    Notes
    -----
    Every block is segmented exactly, with the whole volume's levels, Q
    and pixel count |I| in the bound, so that its regions are those the
    engine would form if it saw only that block. Regions touching across a
    face are then merged by the same test, on their exact statistics,
    from the most similar pair to the least (see
    ``vek_srm_tools.batch.seams``). A single segmentation of the whole
    volume visits every pair of voxels in one order; here the pairs across
    a face come after those within the blocks, so the result can differ
    from the single call's near the faces (docs/chunked.md measures by how
    much). With one block it is the single call's result exactly.

    The work runs on the scheduler Dask is set to use (a distributed
    Client when one is active); ``count``, ``sizes`` and ``region_means``
    are computed before the function returns, ``labels`` when asked for.
    """
    import dask

    q = checks.check_q(q)
    overlap = checks.check_count(overlap, "overlap", 0)
    keep_labels = checks.check_flag(keep_labels, "keep_labels")
    pixels, spatial_chunks, colour = _pixels(array, channel_axis, chunks)
    shape = pixels.shape[: len(spatial_chunks)]
    segmented_mask = _mask(mask, shape, spatial_chunks)
    levels, segmented = _levels_and_count(pixels, segmented_mask, levels, colour)
    volume = blocks.Volume(tuple(shape), colour, q, levels, segmented)
    grid = _blocks(spatial_chunks, shape, overlap)

    def outer(source, block):
        return None if source is None else source[block.outer()]

    first = [
        dask.delayed(blocks.summary, pure=True)(
            outer(pixels, block), outer(segmented_mask, block), block, volume, keep_labels
        )
        for block in grid
    ]
    # Persisted: on a distributed cluster each block's result stays on the
    # worker that made it (spilled to its disk under memory pressure, made
    # again from the pixels if the worker is lost) until the labels have
    # been computed; with the local schedulers it is held here.
    first = _persist(first)
    summaries = [
        [dask.delayed(operator.getitem, pure=True)(task, k) for k in range(4)] for task in first
    ]
    position = {block.index: k for k, block in enumerate(grid)}
    touching = []
    for k, block in enumerate(grid):
        for axis in range(len(shape)):
            upper = block.index[:axis] + (block.index[axis] + 1,) + block.index[axis + 1 :]
            if upper in position:
                j = position[upper]
                pairs = dask.delayed(blocks.touching_pairs, pure=True)(
                    _slab(summaries[k][2], axis, 1), _slab(summaries[j][2], axis, 0)
                )
                touching.append((k, j, pairs))
    names = dask.delayed(merge_seams, pure=True)(
        [s[1] for s in summaries], touching, levels, q, segmented
    )
    # The packed labels persisted apart, so that the rest of each block's
    # first pass (its faces, its statistics) is let go once the seams are
    # merged: only the labels wait for the second pass.
    kept = _persist([s[3] for s in summaries]) if keep_labels else None
    stats, names = dask.compute([s[0] for s in summaries], names)
    count, sizes, sums, tables = _number(stats, names)
    labels = _labels(pixels, segmented_mask, grid, volume, tables, kept)
    means = exact_means(sums, sizes)
    if not colour:
        means = means.reshape(count)
    return ChunkedSegmentation(labels, count, sizes, means, q, levels, labels.chunks, overlap)


def _pixels(array, channel_axis, chunks):
    """The array as a Dask array in blocks, channels on a last axis of one
    chunk; (array, spatial chunks as Dask gives them, whether colour)."""
    import dask.array as da

    if not hasattr(array, "shape") or not hasattr(array, "dtype"):
        array = np.asarray(array)
    dtype = np.dtype(array.dtype).newbyteorder("=")
    check_dtype(dtype)
    if dtype not in INTEGER_DTYPES:
        raise TypeError(
            f"segment_chunked takes integer pixels, not {dtype} (segment() takes "
            f"{ACCEPTED_TEXT}): segment a float volume's integer steps"
        )
    ndim = len(array.shape)
    axis = None if channel_axis is None else checks.check_axis(channel_axis, ndim)
    spatial = tuple(n for k, n in enumerate(array.shape) if k != axis)
    if len(spatial) not in (2, 3):
        hint = "" if axis is not None else "; give channel_axis for a colour or multichannel image"
        raise ValueError(
            f"expected a 2-D image or a 3-D volume, got spatial shape {spatial}{hint}"
        )
    if axis is not None and not 1 <= array.shape[axis] <= MAX_CHANNELS:
        raise ValueError(
            f"the channel axis {channel_axis} holds {array.shape[axis]} channels; "
            f"1 to {MAX_CHANNELS} are supported"
        )
    wanted = _chunks(chunks, spatial, array, axis)
    if axis is not None:
        wanted.insert(axis, -1)
    if isinstance(array, da.Array):
        pixels = array.rechunk(tuple(wanted))
    else:
        pixels = da.from_array(array, chunks=tuple(wanted))
    if axis is not None:
        pixels = da.moveaxis(pixels, axis, -1)
    return pixels, pixels.chunks[: len(spatial)], axis is not None


def _chunks(chunks, spatial, array, axis):
    """The blocks' extents per spatial axis, as a list Dask takes."""
    if chunks is None:
        own = getattr(array, "chunks", None)
        if own is None:
            return list(spatial)
        return [c for k, c in enumerate(own) if k != axis]
    if isinstance(chunks, numbers.Integral) and not isinstance(chunks, bool):
        chunks = (chunks,) * len(spatial)
    if not isinstance(chunks, tuple) or len(chunks) != len(spatial):
        raise TypeError(
            f"chunks must be None, an int or a tuple of {len(spatial)} ints "
            f"(one per spatial axis), not {chunks!r}"
        )
    return [checks.check_count(c, "every chunk extent", 1) for c in chunks]


def _mask(mask, shape, chunks):
    """The mask as a Dask array of bool in the blocks' chunks, or None."""
    import dask.array as da

    if mask is None:
        return None
    if not hasattr(mask, "shape") or not hasattr(mask, "dtype"):
        mask = np.asarray(mask)
    if mask.dtype != np.bool_:
        raise TypeError(
            f"mask must be a boolean array (True where segmented), not {mask.dtype}; "
            "e.g. mask=(image > 0) or mask.astype(bool)"
        )
    if tuple(mask.shape) != tuple(shape):
        raise ValueError(
            f"the mask's shape {tuple(mask.shape)} is not the image's spatial shape {tuple(shape)}"
        )
    if isinstance(mask, da.Array):
        return mask.rechunk(chunks)
    return da.from_array(mask, chunks=chunks)


def _levels_and_count(pixels, mask, levels, colour):
    """(g, |I|): g by the single call's rule over the whole volume's
    segmented values, |I| the number of segmented voxels, both reduced
    block by block."""
    import dask
    import dask.array as da

    shape = pixels.shape[: pixels.ndim - colour]
    count = math.prod(shape) if mask is None else da.count_nonzero(mask)
    known = {}

    def span():
        if mask is None:
            low, high = pixels.min(), pixels.max()
        else:
            inside = mask[..., np.newaxis] if colour else mask
            info = np.iinfo(pixels.dtype)
            low = da.where(inside, pixels, info.max).min()
            high = da.where(inside, pixels, info.min).max()
        low, high, known["count"] = dask.compute(low, high, count)
        return None if known["count"] == 0 else int(high) - int(low) + 1

    g = span_levels(levels, 8 * pixels.dtype.itemsize, span)
    if "count" not in known:
        (known["count"],) = dask.compute(count)
    return g, int(known["count"])


def _blocks(chunks, shape, overlap):
    """Every block, in C order of the grid, each with its outer box;
    refuses blocks the engine cannot hold."""
    bounds = [np.cumsum((0,) + tuple(c)).tolist() for c in chunks]
    grid = []
    for index in itertools.product(*(range(len(c)) for c in chunks)):
        start = tuple(b[i] for b, i in zip(bounds, index))
        stop = tuple(b[i + 1] for b, i in zip(bounds, index))
        outer_start = tuple(max(0, s - overlap) for s in start)
        outer_stop = tuple(min(n, s + overlap) for s, n in zip(stop, shape))
        block = blocks.Block(index, start, stop, outer_start, outer_stop)
        extents = tuple(b - a for a, b in zip(outer_start, outer_stop))
        problem = size_problem(extents)
        if problem:
            raise ValueError(
                f"a block with its overlap of {overlap} is {problem}; give smaller chunks"
            )
        grid.append(block)
    return grid


def _number(stats, merged):
    """Numbers the final regions 1..count by their first voxels (each final
    region is named by its first voxel's index: that of a piece not merged
    is its own). Returns (count, sizes, per-channel sums, and per block the
    table from its local labels to the global ones)."""
    names = []
    for regions, (ids, merged_names) in zip(stats, merged):
        own = regions.firsts.copy()
        own[ids - 1] = merged_names
        names.append(own)
    every = np.concatenate(names) if names else np.zeros(0, np.int64)
    order = np.argsort(every, kind="stable")
    ordered = every[order]
    starts = np.flatnonzero(np.diff(ordered, prepend=-1) != 0)
    count = starts.size
    sizes = np.concatenate([r.sizes for r in stats])[order]
    channels = stats[0].sums.shape[1] if stats else 1
    sums = np.concatenate([r.sums.reshape(-1, channels) for r in stats])[order]
    if count:
        sizes = np.add.reduceat(sizes, starts)
        sums = np.add.reduceat(sums, starts, axis=0)
    label = np.empty(every.size, np.int64)
    label[order] = np.cumsum(np.diff(ordered, prepend=-1) != 0)
    offsets = np.cumsum([0] + [n.size for n in names])
    tables = [
        np.concatenate([[0], label[offsets[k] : offsets[k + 1]]]).astype(np.int64)
        for k in range(len(names))
    ]
    return count, sizes, sums, tables


def _persist(tasks):
    """The tasks persisted where the work runs. A distributed Client named
    as the scheduler (scheduler=client.get) but not the default one is
    asked directly: dask.persist would bring the results here and send
    them back under the same keys."""
    import dask
    from dask.base import get_scheduler

    client = getattr(get_scheduler(), "__self__", None)
    if type(client).__name__ == "Client" and callable(getattr(client, "persist", None)):
        return client.persist(tasks)
    return list(dask.persist(*tasks))


def _slab(slabs, axis, side):
    import dask

    return dask.delayed(operator.getitem, pure=True)(slabs, (axis, side))


def _labels(pixels, mask, grid, volume, tables, kept):
    """The global labels as a Dask array: each block's kept labels (or,
    without them, the block segmented again) looked up in its table."""
    import dask
    import dask.array as da

    pieces = np.empty(tuple(i + 1 for i in grid[-1].index), dtype=object)
    for k, (block, table) in enumerate(zip(grid, tables)):
        if kept is not None:
            task = dask.delayed(blocks.kept_labels, pure=True)(kept[k], table)
        else:
            task = dask.delayed(blocks.block_labels, pure=True)(
                pixels[block.outer()],
                None if mask is None else mask[block.outer()],
                block,
                volume,
                table,
            )
        pieces[block.index] = da.from_delayed(task, block.shape(), np.int64)
    return da.block(pieces.tolist())
