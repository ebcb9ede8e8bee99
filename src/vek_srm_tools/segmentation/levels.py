"""g, the number of levels of the merge bound, chosen from the data: for
one image, and for a time series whose time points must compare (one g for
all of them, as if they were one image)."""

import numpy as np

from .checks import check_levels

# The level count of float images by default: steps of 1/65535 of the range.
FLOAT_LEVELS = 65536


def integer_levels(levels, pixels, segmented):
    """g for unsigned pixels (channels last) with the bool mask `segmented`
    or None: 256 for 8 bits, else the smallest power of two, at least 256,
    that holds the span of the segmented values."""

    def span():
        chosen = pixels if segmented is None else pixels[segmented]
        if chosen.size == 0:
            return None
        return int(chosen.max()) - int(chosen.min()) + 1

    return span_levels(levels, 8 * pixels.dtype.itemsize, span)


def span_levels(levels, bits, span):
    """g for integer pixels of `bits` bits by the rule of integer_levels.
    span: a callable giving the span of the segmented values (largest minus
    smallest plus one; None when none is segmented), called only when the
    rule needs it, so that a volume read in chunks is read only then."""
    requested = check_levels(levels)
    if requested == "dtype":
        return 1 << bits
    if requested is not None:
        return requested
    if bits == 8:
        return 256
    values = span()
    if values is None:
        return 256
    return max(256, 1 << (values - 1).bit_length())


def range_levels(levels, bits, span):
    """g for integer pixels of `bits` bits clipped to a value range of
    `span` whole numbers: the span of the range takes the place of the
    data's (as a float image's range sets its steps), so the smallest power
    of two, at least 256, that holds it, 8-bit pixels included."""
    requested = check_levels(levels)
    if requested == "dtype":
        return 1 << bits
    if requested is not None:
        return requested
    return max(256, 1 << (span - 1).bit_length())


def float_levels(levels):
    requested = check_levels(levels)
    if requested == "dtype":
        raise ValueError(
            'levels="dtype" has no meaning for float pixels: give a number of '
            f"steps, or None for {FLOAT_LEVELS}"
        )
    return FLOAT_LEVELS if requested is None else requested


def segmented_values(pixels, channels, mask):
    """The values of the segmented pixels (every channel), NaN left out."""
    keep = mask
    if mask is not None and channels:
        keep = np.repeat(mask[..., np.newaxis], channels, -1)
    values = pixels[keep] if keep is not None else pixels.ravel()
    if values.dtype.kind == "f":
        values = values[~np.isnan(values)]
    return values


def value_span(pixels, channels=0, mask=None):
    """(lowest, highest) of the segmented values over every channel, NaN
    left out, (0, 0) when there are none. pixels: channels last when
    `channels` (their count) is given; mask: the spatial shape, or None."""
    values = segmented_values(pixels, channels, mask)
    return (values.min(), values.max()) if values.size else (0, 0)


def float_span(pixels, channels=0, mask=None):
    """The value range a float image is segmented over when none is given
    (napari): its finite segmented values, widened to one unit when they
    are all equal, (0, 1) when there are none."""
    values = segmented_values(pixels, channels, mask)
    values = values[np.isfinite(values)]
    if values.size == 0:
        return (0.0, 1.0)
    lo, hi = float(values.min()), float(values.max())
    return (lo, hi) if hi > lo else (lo, lo + 1.0)
