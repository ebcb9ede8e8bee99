"""Time series: every time point segmented on its own, with one number of
levels for all of them, so that their regions compare."""

import numpy as np

from . import ranges
from .function import auto_levels, segment, sweep
from .levels import segmented_values


def series_range(pixels, channels=0, mask=None, value_range=None):
    """The value range of a whole time series, its percentiles taken over
    all time points together (a ValueRange, or None without a range), so
    that every time point is clipped to the same values. Arguments as for
    series_levels."""
    return ranges.resolve_over(pixels, channels, mask, value_range)


def series_levels(pixels, channels=0, mask=None, value_range=None):
    """g for a time series as levels=None chooses it: segment()'s rule
    applied to all time points together. pixels: time first, channels last
    when `channels` (their count) is given; mask: the pixels' shape without
    channels, or None."""
    value_range = series_range(pixels, channels, mask, value_range)
    values = segmented_values(pixels, channels, mask)
    if values.size == 0:
        return 256
    ends = np.array([[values.min(), values.max()]], dtype=values.dtype)
    return auto_levels(ends, value_range=value_range)


def segment_series(pixels, *, channel_axis=None, mask=None, levels=None, progress=None, **options):
    """[Segmentation] of every time point of `pixels` (time first), each
    by segment() with `options`, the mask of each time point (time first
    too) and, with levels=None, series_levels() of the whole. progress gets
    the share of the whole series done."""
    channels = pixels.shape[-1] if channel_axis is not None else 0
    if options.get("value_range") is not None:
        options["value_range"] = series_range(pixels, channels, mask, options["value_range"])
    if levels is None:
        levels = series_levels(pixels, channels, mask, options.get("value_range"))
    results = []
    for t, frame in enumerate(pixels):
        step = None
        if progress is not None:

            def step(fraction, t=t):
                progress((t + fraction) / len(pixels))

        if mask is not None:
            options["mask"] = mask[t]
        results.append(
            segment(frame, channel_axis=channel_axis, levels=levels, progress=step, **options)
        )
    return results


def sweep_series(pixels, qs, *, channel_axis=None, mask=None, levels=None, **options):
    """sweep() of every time point of `pixels` (time first), with the
    levels of the whole series as segment_series() takes them: a list of
    [(q, count)...] per time point."""
    channels = pixels.shape[-1] if channel_axis is not None else 0
    if options.get("value_range") is not None:
        options["value_range"] = series_range(pixels, channels, mask, options["value_range"])
    if levels is None:
        levels = series_levels(pixels, channels, mask, options.get("value_range"))
    return [
        sweep(
            frame,
            qs,
            channel_axis=channel_axis,
            levels=levels,
            mask=None if mask is None else mask[t],
            **options,
        )
        for t, frame in enumerate(pixels)
    ]
