"""How close segment_chunked comes to the single call on volumes that fit
one call, for several chunk sizes and overlaps.

usage: scripts/run python bench/chunked_quality.py [--side N] [--chunks 32,48,64,96]
                                                   [--overlaps 0,4,8] [--q 32]

Volumes of two kinds, seeded: piecewise-flat tissue classes with noise,
and slow intensity drifts (smoothed noise over a gradient of 5 or 100
levels along the first axis), where regions grow along the drift. For
each, prints a Markdown table: the regions of each result, the adjusted
Rand index against the single call's labels, and the share of voxels whose
region matches one region of the single call with an intersection over
union of at least 0.9.
"""

import argparse

import dask
import numpy as np
from scipy import ndimage

from vek_srm_tools import segment, segment_chunked


def tissue(side, seed=1):
    """Five tissue classes of means 50 .. 190, blobs of a smoothed random
    field (sigma 4 voxels) cut at its quintiles, with noise of sigma 10."""
    rng = np.random.default_rng(seed)
    field = ndimage.gaussian_filter(rng.normal(size=(side,) * 3), 4)
    classes = np.digitize(field, np.quantile(field, [0.2, 0.4, 0.6, 0.8]))
    values = 50 + 35 * classes + rng.normal(0, 10, field.shape)
    return np.clip(np.rint(values), 0, 255).astype(np.uint8)


def drift(side, span, seed=2):
    """A gradient of `span` levels along the first axis, smoothed noise of
    4 levels (5-level gradient) or 10 (steeper ones) and sigma 10 voxels,
    and fine noise of sigma 1.5 or 2 levels."""
    rng = np.random.default_rng(seed)
    smooth = ndimage.gaussian_filter(rng.normal(size=(side,) * 3), 10)
    smooth *= (4 if span <= 5 else 10) / smooth.std()
    gradient = np.linspace(0, span, side)[:, None, None]
    fine = rng.normal(0, 1.5 if span <= 5 else 2, smooth.shape)
    values = 120 - span / 2 + gradient + smooth + fine
    return np.clip(np.rint(values), 0, 255).astype(np.uint8)


VOLUMES = {
    "tissue classes": tissue,
    "a drift of 5 levels": lambda side: drift(side, 5),
    "a drift of 100 levels": lambda side: drift(side, 100),
}


def adjusted_rand_index(a, b):
    """The adjusted Rand index of two labellings of the same voxels."""
    a = a.ravel().astype(np.int64)
    b = b.ravel().astype(np.int64)
    _, joint = np.unique(a * (int(b.max()) + 1) + b, return_counts=True)
    _, rows = np.unique(a, return_counts=True)
    _, cols = np.unique(b, return_counts=True)

    def pairs(counts):
        counts = counts.astype(np.float64)
        return float((counts * (counts - 1) / 2).sum())

    index, row, col = pairs(joint), pairs(rows), pairs(cols)
    expected = row * col / (a.size * (a.size - 1) / 2)
    best = (row + col) / 2
    return 1.0 if best == expected else (index - expected) / (best - expected)


def matched_share(labels, exact):
    """The share of voxels whose region has an exact region with IoU >= 0.9
    (each region compared with the exact region it overlaps most)."""
    a = labels.ravel().astype(np.int64)
    b = exact.ravel().astype(np.int64)
    keys, joint = np.unique(a * (int(b.max()) + 1) + b, return_counts=True)
    region, other = keys // (int(b.max()) + 1), keys % (int(b.max()) + 1)
    size_a = np.bincount(a)
    size_b = np.bincount(b)
    iou = joint / (size_a[region] + size_b[other] - joint)
    best = np.zeros(size_a.size)
    np.maximum.at(best, region, iou)
    good = best >= 0.9
    return float(size_a[good].sum() / a.size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=160)
    parser.add_argument("--chunks", default="32,48,64,96")
    parser.add_argument("--overlaps", default="0,4,8")
    parser.add_argument("--q", type=float, default=32.0)
    args = parser.parse_args()
    chunk_sizes = [int(c) for c in args.chunks.split(",")]
    overlaps = [int(o) for o in args.overlaps.split(",")]
    print(f"{args.side}^3 voxels, Q = {args.q}, Dask's threaded scheduler\n")
    for name, make in VOLUMES.items():
        volume = make(args.side)
        exact = segment(volume, args.q)
        print(f"### {name}: the single call gives {exact.count} regions\n")
        print("| chunks | overlap | blocks | regions | ARI | voxels in regions of IoU >= 0.9 |")
        print("|---:|---:|---:|---:|---:|---:|")
        # The same voxels with two axes swapped: the single call visits the
        # pairs of equal difference in another order.
        swapped = segment(np.ascontiguousarray(volume.swapaxes(1, 2)), args.q)
        row(
            "single call, y and x swapped",
            "",
            1,
            swapped.count,
            swapped.labels.swapaxes(1, 2),
            exact.labels,
        )
        for chunks in chunk_sizes:
            for overlap in overlaps:
                with dask.config.set(scheduler="threads"):
                    seg = segment_chunked(volume, args.q, chunks=chunks, overlap=overlap)
                    labels = seg.labels.compute()
                row(
                    chunks,
                    overlap,
                    seg.labels.npartitions,
                    seg.count,
                    labels,
                    exact.labels,
                )
        print()


def row(chunks, overlap, blocks, count, labels, exact):
    ari = adjusted_rand_index(labels, exact)
    share = matched_share(labels, exact)
    print(f"| {chunks} | {overlap} | {blocks} | {count} | {ari:.4f} | {share:.1%} |", flush=True)


if __name__ == "__main__":
    main()
