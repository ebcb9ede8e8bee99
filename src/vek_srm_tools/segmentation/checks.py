"""The checks of segment()'s arguments, each with the message that says
what to give instead; the command and napari check what they take from
their users by the same rules."""

import numbers
import operator

import numpy as np

from .limits import count_problem, levels_problem, q_problem


class _DefaultQ(float):
    """Q = 32, the default: an object of its own, so that segment() can tell
    a Q given by the caller (which excludes `regions`) from none."""

    __slots__ = ()


DEFAULT_Q = _DefaultQ(32.0)


def check_q(q):
    if isinstance(q, (bool, np.bool_)) or not isinstance(q, numbers.Real):
        raise TypeError(f"q must be a real number, not {type(q).__name__}")
    q = float(q)
    problem = q_problem(q)
    if problem:
        raise ValueError(f"q {problem}, got {q}")
    return q


def check_count(value, name, smallest):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    problem = count_problem(value, smallest)
    if problem:
        raise ValueError(f"{name} {problem}")
    return value


def check_target(q, regions):
    """(q, None) for a Q, (None, regions) for a target region count."""
    if regions is None:
        return check_q(q), None
    if q is not DEFAULT_Q:
        raise TypeError("give q or regions, not both")
    return None, check_count(regions, "regions", 1)


def check_flag(value, name):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def check_mask(mask, spatial):
    """The mask as a C-contiguous bool array, or None when it selects every pixel."""
    if mask is None:
        return None
    mask = np.asarray(mask)
    if mask.dtype != np.bool_:
        raise TypeError(
            f"mask must be a boolean array (True where segmented), not {mask.dtype}; "
            "e.g. mask=(image > 0) or mask.astype(bool)"
        )
    if mask.shape != tuple(spatial):
        raise ValueError(
            f"the mask's shape {mask.shape} is not the image's spatial shape {tuple(spatial)}"
        )
    if mask.all():
        return None
    return np.ascontiguousarray(mask)


def check_levels(levels):
    """None for "auto", "dtype", or a checked int."""
    if levels is None or (isinstance(levels, str) and levels == "auto"):
        return None
    if isinstance(levels, str):
        if levels == "dtype":
            return levels
        raise ValueError(f'levels must be "auto", "dtype" or an integer, not {levels!r}')
    if isinstance(levels, (bool, np.bool_)) or not isinstance(levels, numbers.Integral):
        raise TypeError(
            f'levels must be None, "auto", "dtype" or an integer, not {type(levels).__name__}'
        )
    levels = int(levels)
    problem = levels_problem(levels)
    if problem:
        raise ValueError(f"levels {problem}, got {levels}")
    return levels


def check_axis(axis, ndim):
    if isinstance(axis, (bool, np.bool_)):
        raise TypeError("channel_axis must be an integer or None, not bool")
    try:
        axis = operator.index(axis)
    except TypeError:
        raise TypeError(
            f"channel_axis must be an integer or None, not {type(axis).__name__}"
        ) from None
    if not -ndim <= axis < ndim:
        raise np.exceptions.AxisError(axis, ndim, "channel_axis")
    return axis % ndim
