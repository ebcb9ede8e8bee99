"""What the engine can hold: its size limits, the values its arguments can
take, and what an image needs of memory while it is segmented.

Plain numbers and arithmetic, so that the file layer checks a file's claims
and the command its arguments without loading NumPy or the compiled
engine; a test holds the limits equal to the engine's own
(vek_srm_tools._core.max_pixels, max_channels)."""

import math

# Pixel indices and pair slots are 32-bit in the engine: 6 x the pixel
# count must fit a signed 32-bit integer.
MAX_PIXELS = 357_913_941
MAX_CHANNELS = 16
MAX_EXTENT = 2**31 - 1
# g, the number of levels of the merge bound.
MAX_LEVELS = 2**32
# A count the engine takes (min_size, a number of regions) is a signed
# 64-bit integer.
MAX_COUNT = 2**63 - 1


def size_problem(shape):
    """Why the engine cannot hold an image of this spatial shape, or None."""
    pixels = math.prod(int(n) for n in shape)
    if any(n > MAX_EXTENT for n in shape) or pixels > MAX_PIXELS:
        return (
            f"{' x '.join(map(str, shape))} is {pixels:,} pixels: the largest image is "
            f"{MAX_PIXELS:,} pixels, every extent at most {MAX_EXTENT:,}"
        )
    return None


def memory_text(shape, channels, itemsize):
    """What an image of this spatial shape needs to be segmented, roughly:
    the engine's 14 to 36 bytes per pixel (the upper end: a failure is the
    case at hand), the labels and the means, as text."""
    pixels = math.prod(shape)
    need = pixels * (36 + 4 + itemsize * max(channels, 1))
    amount = f"{need / 1e9:.1f} GB" if need >= 1e9 else f"{float(f'{need / 1e6:.2g}'):g} MB"
    size = " x ".join(map(str, shape[::-1]))
    kind = "volume" if len(shape) == 3 else "image"
    return f"the {size} {kind} ({pixels:,} pixels) needs about {amount}"


def q_problem(q):
    """Why a number cannot be Q (finite and greater than 0), or None."""
    if not (math.isfinite(q) and q > 0):
        return "must be finite and greater than 0"
    return None


def range_problem(lo, hi):
    """Why (lo, hi) cannot be a value range, or None."""
    if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi and math.isfinite(hi - lo)):
        return "must be finite with lo < hi"
    return None


def levels_problem(levels):
    """Why an integer cannot be the number of levels, or None."""
    if not 2 <= levels <= MAX_LEVELS:
        return "must be from 2 to 2**32"
    return None


def count_problem(value, smallest):
    """Why an integer cannot be a count of at least `smallest` (min_size,
    regions), or None."""
    if value < smallest:
        return f"must be at least {smallest}, got {value}"
    if value > MAX_COUNT:
        return f"must be at most 2^63 - 1 ({MAX_COUNT}), got {value}"
    return None
