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
        sums = _sums_from_means(means, sizes, prepared.pixels.dtype)
        if sums is None:
            sums = _core_sums(local.ravel(), prepared, inner, sizes)
    else:
        local = connected_pieces(labels[inner])
        flat = local.ravel()
        first = first_voxels(flat)
        sizes = np.bincount(flat, minlength=first.size + 1)[1:].astype(np.int64)
        sums = _core_sums(flat, prepared, inner, sizes)
    where = np.unravel_index(first, block.shape())
    firsts = np.ravel_multi_index(
        tuple(w + s for w, s in zip(where, block.start)), volume.shape
    ).astype(np.int64)
    return Regions(local, sizes, sums, firsts)


def _sums_from_means(means, sizes, dtype):
    """The exact sums behind the engine's means, or None when they may not
    be recoverable. A mean is its sum divided once and rounded, so that
    mean * size is within |sum| * 2^-52 of the sum: below 2^51 the nearest
    integer is the sum. Values of up to 16 bits over at most MAX_PIXELS
    voxels stay below 2^45."""
    if dtype.itemsize > 2:
        return None
    return np.rint(means * sizes[:, np.newaxis]).astype(np.int64)


def _core_sums(flat, prepared, inner, sizes):
    """Per label of flat (the core's labels), the exact per-channel sums of
    the core's pixels, in the input's units."""
    values = prepared.pixels[inner]
    count = sizes.size
    sums = np.stack(
        [_exact_sums(flat, values[..., c].ravel(), count) for c in range(values.shape[-1])],
        axis=1,
    )
    sums -= sizes[:, np.newaxis] * prepared.offset
    return sums


# Below this many voxels a core is labelled in one piece: the second
# thread would cost more than it saves.
_SPLIT_VOXELS = 1 << 20


def connected_pieces(labels):
    """The connected pieces of equal labels (along the axes; 0 is nobody's),
    numbered 1..n in the order of their first voxels in C order, as int32.
    A large array is labelled as two halves along its first axis on two
    threads (scikit-image releases the interpreter lock), the pieces that
    meet across the cut then joined: the halves' pieces are already in the
    order of their first voxels, the upper half's all before the lower's,
    so that a joined piece is numbered by its smallest piece."""
    from skimage.measure import label

    half = labels.shape[0] // 2
    if labels.size < _SPLIT_VOXELS or half == 0 or os.environ.get("VEK_SRM_THREADS") == "1":
        return label(labels, background=0, connectivity=1).astype(np.int32)
    from concurrent.futures import ThreadPoolExecutor

    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    def one(part):
        return label(part, background=0, connectivity=1, return_num=True)

    with ThreadPoolExecutor(2) as pool:
        (upper, n_upper), (lower, n_lower) = pool.map(one, (labels[:half], labels[half:]))
    # Pieces as nodes 0..n: 0 nobody, 1..n_upper the upper half's, then the
    # lower half's; an edge for every pair of equal voxels across the cut.
    same = (labels[half - 1] == labels[half]) & (labels[half] > 0)
    a = upper[-1][same].astype(np.int64)
    b = lower[0][same].astype(np.int64) + n_upper
    nodes = 1 + n_upper + n_lower
    graph = coo_matrix((np.ones(a.size, np.int8), (a, b)), shape=(nodes, nodes))
    _, component = connected_components(graph, directed=False)
    # Each component numbered by its smallest node, in their order.
    _, smallest = np.unique(component, return_index=True)
    number = np.empty(smallest.size, np.int32)
    number[np.argsort(smallest)] = np.arange(smallest.size, dtype=np.int32)
    table = number[component]  # node 0 is its own component, numbered 0
    out = np.empty(labels.shape, np.int32)
    np.take(table[: n_upper + 1], upper, out=out[:half])
    lower_table = np.concatenate([[0], table[n_upper + 1 :]]).astype(np.int32)
    np.take(lower_table, lower, out=out[half:])
    return out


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


def _exact_sums(labels, values, count):
    """Per label 1..count, the exact sum of the unsigned values. Float
    sums of 16-bit values stay below 2^53 (at most 357,913,941 x 65,535),
    so they are exact; 32-bit values are summed as two 16-bit halves."""
    if values.dtype.itemsize <= 2:
        return np.bincount(labels, values, count + 1)[1:].astype(np.int64)
    low = np.bincount(labels, values & 0xFFFF, count + 1)[1:].astype(np.int64)
    high = np.bincount(labels, values >> 16, count + 1)[1:].astype(np.int64)
    return (high << 16) + low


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
