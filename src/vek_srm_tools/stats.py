"""Region statistics of a segmentation."""

import numpy as np


def region_sizes(result):
    """Sizes of the regions, smallest first: connected sets of equal value,
    4-connected in 2-D and 6-connected in 3-D."""
    from skimage.measure import label

    if result.size == 0:
        return np.zeros(0, np.int64)
    labels = label(result.astype(np.int64), background=-1, connectivity=1)
    return np.sort(np.bincount(labels.ravel())[1:])


def describe(result, seconds):
    sizes = region_sizes(result)
    lines = [f"regions: {len(sizes)}", f"time: {seconds:.3f} s"]
    if len(sizes):
        lines.append(f"region size: smallest {sizes[0]}, median {int(np.median(sizes))}, "
                     f"largest {sizes[-1]} pixels")
        bounds = [1, 10, 100, 1000, 10000, 100000]
        counts = []
        for low, high in zip(bounds, bounds[1:] + [None]):
            n = int(((sizes >= low) & (sizes < high)).sum()) if high else int((sizes >= low).sum())
            label = f"{low}-{high - 1}" if high else f"{low}+"
            counts.append(f"{label}: {n}")
        lines.append("regions by size: " + ", ".join(counts))
    return "\n".join(lines)
