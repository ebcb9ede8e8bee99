"""The regions that blocks of a volume segmented apart, merged across the
faces between the blocks by the engine's own merge test.

The candidates are every pair of regions that touch across a face: a
voxel of one and a voxel of the other side by side along the axis the
face crosses (the 6-neighbourhood in 3-D, 4 in 2-D), the two in
neighbouring blocks. Only the regions touching a face take part.

They are visited once, in the order of the difference of their means as
the blocks left them (the largest difference over the channels; of equal
differences, the pair whose regions' first voxels come first in C order
over the volume, the smaller first voxel compared before the larger), as
the engine visits pairs of voxels from the most to the least similar.
Each visit tests the two regions the pair now belongs to, on their exact
statistics (the sums of their pieces' sizes and per-channel sums), and
merges them when the test passes.
"""

import numpy as np

from ..segmentation.merge_rule import MergeRule, exact_means


def merge_seams(regions, touching, levels, q, segmented):
    """regions: a FaceRegions per block; touching: (lower block, upper
    block, pairs of their local labels) per face, the blocks as positions
    in `regions`. Returns, per block, its face regions' local labels and
    for each the first voxel of the merged region it belongs to: one index
    into the volume that names every final region."""
    offsets = np.cumsum([0] + [r.ids.size for r in regions])
    if not touching or offsets[-1] == 0:
        return [(r.ids, r.firsts) for r in regions]
    channels = next(r.sums.shape[1] for r in regions)
    sizes = np.concatenate([r.sizes for r in regions])
    sums = np.concatenate([r.sums.reshape(-1, channels) for r in regions])
    firsts = np.concatenate([r.firsts for r in regions])
    a, b = [], []
    for lower, upper, pairs in touching:
        a.append(offsets[lower] + np.searchsorted(regions[lower].ids, pairs[:, 0]))
        b.append(offsets[upper] + np.searchsorted(regions[upper].ids, pairs[:, 1]))
    a = np.concatenate(a)
    b = np.concatenate(b)
    means = exact_means(sums, sizes)
    difference = np.abs(means[a] - means[b]).max(axis=1)
    first = np.minimum(firsts[a], firsts[b])
    second = np.maximum(firsts[a], firsts[b])
    order = np.lexsort((second, first, difference))

    rule = MergeRule(levels, q, segmented)
    parent = list(range(sizes.size))
    size = sizes.tolist()
    total = sums.tolist()
    mean = means.tolist()
    head = firsts.tolist()

    def find(i):
        root = i
        while parent[root] != root:
            root = parent[root]
        while parent[i] != root:
            parent[i], i = root, parent[i]
        return root

    for i, j in zip(a[order].tolist(), b[order].tolist()):
        ri, rj = find(i), find(j)
        if ri == rj or not rule(mean[ri], size[ri], mean[rj], size[rj]):
            continue
        if head[rj] < head[ri]:
            ri, rj = rj, ri
        parent[rj] = ri
        size[ri] += size[rj]
        total[ri] = [x + y for x, y in zip(total[ri], total[rj])]
        mean[ri] = exact_means(np.array([total[ri]]), [size[ri]])[0].tolist()
    names = np.array([head[find(i)] for i in range(sizes.size)], np.int64)
    return [(r.ids, names[offsets[k] : offsets[k + 1]]) for k, r in enumerate(regions)]
