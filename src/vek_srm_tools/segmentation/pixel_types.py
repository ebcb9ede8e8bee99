"""Which pixel types are segmented, and the one rule for the types the
engine lacks, which every front end (the command, the batches, napari)
applies the same way."""

import numpy as np

from .errors import UnsupportedImage

# The pixel types the engine and the six classes work on.
ENGINE_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32))
# What segment() takes besides: signed integers exactly, floats with a range.
SIGNED_DTYPES = (np.dtype(np.int8), np.dtype(np.int16), np.dtype(np.int32))
FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))
INTEGER_DTYPES = ENGINE_DTYPES + SIGNED_DTYPES

# The lists in messages, in the function's words and in the command's.
_INTEGERS_TEXT = ", ".join(t.name for t in INTEGER_DTYPES)
ACCEPTED_TEXT = f"{_INTEGERS_TEXT}, and float32 or float64 with value_range"
COMMAND_TYPES_TEXT = f"{_INTEGERS_TEXT}, and float32/64 with --range"
ENGINE_TYPES_TEXT = ", ".join(t.name for t in ENGINE_DTYPES[:-1]) + f" and {ENGINE_DTYPES[-1]}"


def check_dtype(dtype):
    """Refuses a pixel type segment() does not take, saying what to do."""
    dtype = np.dtype(dtype).newbyteorder("=")
    if dtype in INTEGER_DTYPES or dtype in FLOAT_DTYPES:
        return
    if dtype.kind == "b":
        hint = "convert it, e.g. image.astype(np.uint8), or pass it as mask="
    elif dtype.kind in "iu":
        hint = (
            "convert to a 32-bit type when the values fit, or to float64 with value_range=(lo, hi)"
        )
    elif dtype.kind == "f":
        hint = "convert to float32 or float64 and give value_range=(lo, hi)"
    elif dtype.kind == "c":
        hint = "segment a real part, e.g. np.abs(image), as float64 with value_range=(lo, hi)"
    else:
        hint = "convert to one of those first"
    raise TypeError(f"pixel type {dtype} is not supported: accepted are {ACCEPTED_TEXT}; {hint}")


def is_native(dtype, value_range=None):
    """True when segment() takes pixels of this type as they are (floats
    only with a value range)."""
    dtype = np.dtype(dtype).newbyteorder("=")
    return dtype in INTEGER_DTYPES or (dtype in FLOAT_DTYPES and value_range is not None)


def exact_type(pixels):
    """The pixels in a type segment() takes with the very same values, or
    None when there is none: bool as uint8, 64-bit integers that fit 32
    bits in those, float16 as float32; integer and float types segment()
    takes as they are."""
    kind, size = pixels.dtype.kind, pixels.dtype.itemsize
    if kind == "b":
        return pixels.view(np.uint8)
    if kind in "iu" and size == 8:
        narrow = np.dtype(f"{kind}4")
        info = np.iinfo(narrow)
        if pixels.size == 0 or (info.min <= pixels.min() and pixels.max() <= info.max):
            return pixels.astype(narrow)
        return None
    if kind == "f" and size < 4:
        return pixels.astype(np.float32)
    if pixels.dtype.newbyteorder("=") in INTEGER_DTYPES + FLOAT_DTYPES:
        return pixels
    return None


def _rescaled(pixels, name=None):
    """Maps any real-valued array linearly onto 0..65535 as uint16."""
    values = np.asarray(pixels, dtype=np.float64)
    if not np.isfinite(values).all():
        where = f"{name}: " if name else ""
        raise UnsupportedImage(
            f"{where}cannot rescale an image holding NaN or infinity; "
            "give --range LO,HI to segment the finite values"
        )
    low, high = (values.min(), values.max()) if values.size else (0.0, 0.0)
    with np.errstate(over="ignore"):
        span = high - low
    if not np.isfinite(span):
        # Values spanning more than the largest float: halved, so that no
        # difference overflows.
        values, low, span = values / 2, low / 2, high / 2 - low / 2
    return np.round((values - low) / (span or 1.0) * 65535).astype(np.uint16)


def segmentable(pixels, value_range=None, *, rescale=False, name=None):
    """Pixels in a type segment() takes, by the one rule every front end
    (the command, the batches, napari) applies.

    Types segment() takes stay as they are (floats only with a
    `value_range`). rescale=True (the command's --rescale) maps any other
    real-valued pixels linearly onto uint16. Otherwise a type segment()
    lacks becomes one it takes with the very same values where there is
    one (bool as uint8, 64-bit integers within 32 bits, float16 as
    float32); rescale="if needed" (napari, which has no such option) maps
    the rest onto uint16, and rescale=False refuses them, naming the types
    taken.
    """
    if is_native(pixels.dtype, value_range):
        return pixels
    real = pixels.dtype.kind in "biuf"
    if rescale is True and real:
        return _rescaled(pixels, name)
    exact = exact_type(pixels)
    if exact is not None and is_native(exact.dtype, value_range):
        return exact
    if rescale == "if needed" and real:
        return _rescaled(pixels, name)
    where = f"{name}: " if name else ""
    raise UnsupportedImage(
        f"{where}pixel type {pixels.dtype} is not supported: accepted are "
        f"{COMMAND_TYPES_TEXT} (or give --rescale to map the values onto "
        "uint16)"
    )
