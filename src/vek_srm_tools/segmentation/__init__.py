"""The function layer: segment(), sweep() and auto_levels() on the compiled
engine, and every rule the front ends share (the pixel types taken and the
one rule for the others, the checks of arguments, the levels of an image
and of a time series, masks, the channels segmented, the range of Q).

    from vek_srm_tools.segmentation import segment

Its modules, one rule each: function (segment, sweep, auto_levels),
session (Session: one image segmented at many values of Q, its pairs
sorted once), prepared (the image laid out for the engine), result
(Segmentation), checks, pixel_types, levels, ranges (value ranges:
numbers and percentiles, clipping), series (time series),
channels, search (Q for a region count, and Q's range), limits (the
engine's size limits, as plain numbers), classes (the six classes of
vek_srm), errors.

Only `function`, `session`, `prepared`, `series` and `classes` load a
compiled module; the file layer above uses the others without loading the
engine.
"""

from .limits import MAX_CHANNELS, MAX_PIXELS
from .result import Segmentation

__all__ = [
    "MAX_CHANNELS",
    "MAX_PIXELS",
    "Segmentation",
    "Session",
    "auto_levels",
    "segment",
    "sweep",
]


def __getattr__(name):
    # The engine is loaded with the first segmentation, not with the rules.
    if name in ("auto_levels", "segment", "sweep"):
        from . import function

        return getattr(function, name)
    if name == "Session":
        from .session import Session

        return Session
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
