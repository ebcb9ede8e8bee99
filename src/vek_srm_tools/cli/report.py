"""Region statistics of a segmentation."""

import numpy as np


def describe(segmentation, seconds):
    """The number of regions, their sizes and the time, as lines of text;
    the sizes are the segmentation's own, one per label."""
    sizes = np.sort(np.asarray(segmentation.sizes))
    lines = [f"regions: {segmentation.count}", f"time: {seconds:.3f} s"]
    if len(sizes):
        lines.append(
            f"region size: smallest {sizes[0]}, median {int(np.median(sizes))}, "
            f"largest {sizes[-1]} pixels"
        )
        bounds = [1, 10, 100, 1000, 10000, 100000]
        counts = []
        for low, high in zip(bounds, bounds[1:] + [None]):
            n = int(((sizes >= low) & (sizes < high)).sum()) if high else int((sizes >= low).sum())
            label = f"{low}-{high - 1}" if high else f"{low}+"
            counts.append(f"{label}: {n}")
        lines.append("regions by size: " + ", ".join(counts))
    return "\n".join(lines)


def describe_all(segmentations, seconds, timed=False, span=None):
    """describe() of one image, or of every time point of a time series
    (each segmented on its own), with the levels used and the span of the
    segmented values they were chosen for."""
    first = segmentations[0]
    levels = getattr(first, "levels", None)
    said = []
    if levels is not None:
        said = [
            f"levels: {levels:,}"
            + (f" (values {span[0]:g} to {span[1]:g})" if span is not None else "")
        ]
    used = getattr(first, "value_range", None)
    if used is not None:
        clipped = sum(getattr(seg, "clipped", 0) for seg in segmentations)
        said.append(f"range: {used.text()}, {clipped:,} clipped")
    if not timed:
        return "\n".join([describe(first, seconds)] + said)
    lines = [f"time points: {len(segmentations)}, time: {seconds:.3f} s"] + said
    for t, seg in enumerate(segmentations):
        body = [
            line for line in describe(seg, seconds).split("\n") if not line.startswith("time:")
        ]
        lines.append(f"time point {t}: " + "; ".join(body))
    return "\n".join(lines)
