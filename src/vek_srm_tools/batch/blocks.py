"""One block of a chunked volume: segmented exactly by the engine with
its overlap around it, under the whole volume's levels, Q and bound, and
kept as the regions of its core: local labels, exact sizes and sums, each
region's first voxel, and the labels on the core's faces."""

import dataclasses
import os

import numpy as np

from ..segmentation.prepared import Prepared


@dataclasses.dataclass(frozen=True)
class Volume:
    """What every block of one volume is segmented with."""

    shape: tuple  # spatial
    colour: bool  # channels on a last axis of the blocks' pixels
    q: float
    levels: int
    segmented: int  # |I|, the voxels segmented in the whole volume


@dataclasses.dataclass(frozen=True)
class Block:
    """Where a block lies: its core (the voxels it labels) and its outer
    box (the core with up to `overlap` voxels of context on each side,
    clipped at the volume's edges), as start and stop per spatial axis."""

    index: tuple  # in the grid of blocks
    start: tuple
    stop: tuple
    outer_start: tuple
    outer_stop: tuple

    def core(self):
        return tuple(slice(a, b) for a, b in zip(self.start, self.stop))

    def outer(self):
        return tuple(slice(a, b) for a, b in zip(self.outer_start, self.outer_stop))

    def inner(self):
        """The core within the outer box."""
        return tuple(
            slice(a - o, b - o) for a, b, o in zip(self.start, self.stop, self.outer_start)
        )

    def shape(self):
        return tuple(b - a for a, b in zip(self.start, self.stop))


@dataclasses.dataclass(frozen=True)
class Regions:
    """A block's regions within its core, numbered 1..count: labels (the
    core's shape, 0 where masked), sizes, exact per-channel sums in the
    input's units (count, channels), and each region's first voxel as an
    index into the whole volume in C order."""

    labels: np.ndarray
    sizes: np.ndarray
    sums: np.ndarray
    firsts: np.ndarray


def block_regions(pixels, mask, block, volume):
    """Segments one block (pixels and mask of its outer box) and keeps its
    core. A region of the outer box that the core cuts into pieces (joined
    only through the overlap) becomes one region per piece, so that every
    region, and every union of regions a seam forms, is connected."""
    prepared = Prepared(pixels, -1 if volume.colour else None, volume.levels, mask, None)
    engine = prepared.engine(volume.segmented)
    try:
        engine.merge(volume.q, None, keep_order=False)
        labels, _, sizes, means, _ = engine.result(0, prepared.offset, None, None)
    finally:
        engine.release()
    inner = block.inner()
    if labels[inner].shape == labels.shape:
        # The core is the whole box: the engine's regions, numbered by
        # their first voxels, with its sizes and (recovered) sums.
        local = labels
        first = first_voxels(local.ravel())
        sums = _sums_from_means(means, sizes, prepared.offset, prepared.pixels.dtype)
        if sums is None:
            flat, values = local.ravel(), prepared.pixels
            sums = np.stack(
                [
                    _exact_sums(flat, values[..., c].ravel(), sizes.size)
                    for c in range(values.shape[-1])
                ],
                axis=1,
            )
    else:
        local, sizes, sums, first = core_pieces(
            labels[inner], prepared.pixels[inner], _threads(labels[inner].size)
        )
    sums -= sizes[:, np.newaxis] * prepared.offset
    where = np.unravel_index(first, block.shape())
    firsts = np.ravel_multi_index(
        tuple(w + s for w, s in zip(where, block.start)), volume.shape
    ).astype(np.int64)
    return Regions(local, sizes, sums, firsts)


def _sums_from_means(means, sizes, offset, dtype):
    """The exact sums of the unsigned pixels behind the engine's means (in
    the input's units), or None when they may not be recoverable. A mean
    is its sum divided once and rounded, so that mean * size is within
    |sum| * 2^-52 of the sum: below 2^51 the nearest integer is the sum.
    Values of up to 16 bits over at most MAX_PIXELS voxels stay below 2^45."""
    if dtype.itemsize > 2:
        return None
    return np.rint(means * sizes[:, np.newaxis]).astype(np.int64) + sizes[:, np.newaxis] * offset


# A core of fewer voxels is labelled on one thread: more would cost more
# than they save.
_SPLIT_VOXELS = 1 << 20


def _threads(voxels):
    """How many threads label a core of this many voxels: up to 4 of the
    cores this process may use, 1 under VEK_SRM_THREADS=1 (as the engine)."""
    if voxels < _SPLIT_VOXELS or os.environ.get("VEK_SRM_THREADS") == "1":
        return 1
    return max(1, min(4, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 1))


def core_pieces(labels, pixels, threads):
    """The connected pieces of equal labels of a core (along the axes; 0,
    masked, is nobody's), numbered 1..n in the order of their first voxels
    in C order: (pieces as int32, sizes, exact per-channel sums of the
    unsigned pixels (n, channels), each piece's first voxel as a flat index
    into the core). pixels: the core's, channels last.

    The core is cut along its first axis into up to `threads` slabs,
    labelled and summed on as many threads (scikit-image and NumPy release
    the interpreter lock), the pieces that meet across a cut then joined.
    Each slab's pieces come in the order of their first voxels and every
    slab's before the next one's, so that a joined piece takes the place
    of its first slab's piece: the whole is numbered as one raster scan
    would number it."""
    from skimage.measure import label

    rows = labels.shape[0]
    parts = max(1, min(threads, rows))
    bounds = [rows * k // parts for k in range(parts + 1)]
    row = labels[0].size

    def one(k):
        lo, hi = bounds[k], bounds[k + 1]
        piece, count = label(labels[lo:hi], background=0, connectivity=1, return_num=True)
        flat = piece.ravel()
        sizes = np.bincount(flat, minlength=count + 1)[1:].astype(np.int64)
        values = pixels[lo:hi]
        sums = np.stack(
            [_exact_sums(flat, values[..., c].ravel(), count) for c in range(values.shape[-1])],
            axis=1,
        )
        return piece, count, sizes, sums, first_voxels(flat) + lo * row

    if parts == 1:
        found = [one(0)]
    else:
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(parts) as pool:
            found = list(pool.map(one, range(parts)))
    if parts == 1:
        piece, _, sizes, sums, first = found[0]
        return piece.astype(np.int32, copy=False), sizes, sums, first
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    # Pieces as nodes: 0 nobody, then each slab's in turn; an edge for
    # every pair of equal voxels side by side across a cut.
    counts = [f[1] for f in found]
    offsets = np.cumsum([0] + counts)
    a, b = [], []
    for k in range(1, parts):
        cut = bounds[k]
        same = (labels[cut - 1] == labels[cut]) & (labels[cut] > 0)
        a.append(found[k - 1][0][-1][same].astype(np.int64) + offsets[k - 1])
        b.append(found[k][0][0][same].astype(np.int64) + offsets[k])
    a, b = np.concatenate(a), np.concatenate(b)
    nodes = 1 + int(offsets[-1])
    graph = coo_matrix((np.ones(a.size, np.int8), (a, b)), shape=(nodes, nodes))
    _, component = connected_components(graph, directed=False)
    # Every component numbered by its smallest node, in their order; node
    # 0 is a component of its own and comes first, numbered 0.
    _, smallest = np.unique(component, return_index=True)
    order = np.argsort(smallest)
    number = np.empty(smallest.size, np.int32)
    number[order] = np.arange(smallest.size, dtype=np.int32)
    table = number[component]
    count = smallest.size - 1
    node_sizes = np.concatenate([f[2] for f in found])
    node_sums = np.concatenate([f[3] for f in found])
    node_firsts = np.concatenate([f[4] for f in found])
    sizes = np.zeros(count, np.int64)
    sums = np.zeros((count, node_sums.shape[1]), np.int64)
    np.add.at(sizes, table[1:] - 1, node_sizes)
    np.add.at(sums, table[1:] - 1, node_sums)
    first = node_firsts[smallest[order][1:] - 1]
    out = np.empty(labels.shape, np.int32)
    for k, f in enumerate(found):
        own = np.concatenate([[0], table[offsets[k] + 1 : offsets[k + 1] + 1]]).astype(np.int32)
        np.take(own, f[0], out=out[bounds[k] : bounds[k + 1]])
    return out, sizes, sums, first


def _exact_sums(labels, values, count):
    """Per label 1..count, the exact sum of the unsigned values. Float
    sums of 16-bit values stay below 2^53 (at most 357,913,941 x 65,535),
    so they are exact; 32-bit values are summed as two 16-bit halves."""
    if values.dtype.itemsize <= 2:
        return np.bincount(labels, values, count + 1)[1:].astype(np.int64)
    low = np.bincount(labels, values & 0xFFFF, count + 1)[1:].astype(np.int64)
    high = np.bincount(labels, values >> 16, count + 1)[1:].astype(np.int64)
    return (high << 16) + low


def first_voxels(flat):
    """The index of each label's first voxel, for labels 1..n. The engine,
    and scikit-image's label in its raster scan, number labels in the
    order of their first voxels; then the running largest label first
    reaches k at label k's first voxel, which a binary search of it finds.
    Labels in another order are sorted."""
    if flat.size == 0:
        return np.zeros(0, np.intp)
    running = np.maximum.accumulate(flat)
    wanted = np.arange(1, int(running[-1]) + 1, dtype=flat.dtype)
    first = np.searchsorted(running, wanted)
    if (running[first] == wanted).all():
        return first
    ids, first = np.unique(flat, return_index=True)
    return first[1:] if ids.size and ids[0] == 0 else first


def faces(labels, block, shape):
    """The core's outermost slabs of labels that face another block, as
    {(axis, side): slab}, side 0 toward the lower block, 1 the upper."""
    slabs = {}
    for axis in range(labels.ndim):
        index = [slice(None)] * labels.ndim
        if block.start[axis] > 0:
            index[axis] = 0
            slabs[axis, 0] = np.ascontiguousarray(labels[tuple(index)])
        if block.stop[axis] < shape[axis]:
            index[axis] = -1
            slabs[axis, 1] = np.ascontiguousarray(labels[tuple(index)])
    return slabs


@dataclasses.dataclass(frozen=True)
class FaceRegions:
    """The regions of a block that touch a face toward another block: their
    local labels (increasing) and statistics, as in Regions."""

    ids: np.ndarray
    sizes: np.ndarray
    sums: np.ndarray
    firsts: np.ndarray


def face_regions(regions, slabs):
    touching = [np.unique(slab) for slab in slabs.values()]
    ids = np.unique(np.concatenate(touching)) if touching else np.zeros(0, np.int32)
    ids = ids[ids > 0].astype(np.int64)
    at = ids - 1
    return FaceRegions(ids, regions.sizes[at], regions.sums[at], regions.firsts[at])


def touching_pairs(lower, upper):
    """The distinct pairs (label below, label above) of regions that touch
    across a face: a voxel of each, side by side along the face's axis.
    lower: the lower block's upper slab; upper: the upper block's lower."""
    a = lower.ravel().astype(np.int64)
    b = upper.ravel().astype(np.int64)
    keep = (a > 0) & (b > 0)
    keys = np.unique((a[keep] << 32) | b[keep])
    return np.stack([keys >> 32, keys & 0xFFFFFFFF], axis=1)


@dataclasses.dataclass(frozen=True)
class PackedLabels:
    """A block's local labels kept between the two passes: in the narrowest
    unsigned type that holds its count, compressed when numcodecs (zarr's
    codecs) is there. Tissue-like blocks pack to a fraction of a byte per
    voxel, so that a worker holds many blocks' labels in the memory one
    block's segmentation needs."""

    shape: tuple
    dtype: str
    codec: str  # "blosc" or "raw"
    data: bytes

    @property
    def nbytes(self):
        return len(self.data)


def _codec():
    try:
        import numcodecs
    except ImportError:
        return None
    # LZ4 with byte shuffling: about a gigabyte a second each way, a few
    # per cent of a block's segmentation.
    return numcodecs.Blosc("lz4", 5, numcodecs.Blosc.SHUFFLE)


def pack(labels, count):
    dtype = np.uint8 if count < 1 << 8 else np.uint16 if count < 1 << 16 else np.uint32
    narrow = np.ascontiguousarray(labels, dtype=dtype)
    codec = _codec()
    if codec is None:
        return PackedLabels(labels.shape, narrow.dtype.str, "raw", narrow.tobytes())
    return PackedLabels(labels.shape, narrow.dtype.str, "blosc", bytes(codec.encode(narrow)))


def unpack(packed):
    if packed.codec == "raw":
        data = packed.data
    else:
        data = _codec().decode(packed.data)
    return np.frombuffer(data, packed.dtype).reshape(packed.shape)


def summary(pixels, mask, block, volume, keep=True):
    """The first pass over a block: (Regions without labels, FaceRegions,
    slabs, the labels packed or None). With keep=False the labels are
    dropped: block_labels segments the block again when they are asked
    for, so that nothing of the block outlives its task."""
    regions = block_regions(pixels, mask, block, volume)
    slabs = faces(regions.labels, block, volume.shape)
    stats = Regions(None, regions.sizes, regions.sums, regions.firsts)
    packed = pack(regions.labels, regions.sizes.size) if keep else None
    return stats, face_regions(regions, slabs), slabs, packed


def block_labels(pixels, mask, block, volume, table):
    """The block's core labelled by the whole volume's numbering: table
    maps each local label (0: masked) to the global one."""
    return np.take(table, block_regions(pixels, mask, block, volume).labels)


def kept_labels(packed, table):
    """As block_labels, from the labels the first pass kept."""
    return np.take(table, unpack(packed))
