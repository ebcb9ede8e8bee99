"""Value ranges: the values a segmentation works between, each end a
number or a percentile ("p99.5") of the values segmented, and what a
range does to the values beyond it.

One rule for every front end: a percentile is taken over the segmented
values of every channel (NaN and infinities left out) and, for a time
series, over all its time points together, so that the time points
compare. Values beyond a percentile are clipped to it, and so are integer
values beyond a number: a range on integers is there to keep a few
outliers from setting the levels. A float value beyond an end given as a
number is refused instead, as it always was: there the range is the
scale the values were measured on (NDVI from -1 to 1), and a value beyond
it means the range is wrong."""

import math
import numbers

import numpy as np

from .levels import segmented_values
from .limits import range_problem

# The central share of the values that the outlier test and the range it
# names keep: 0.5 % off either end.
CENTRAL = (0.5, 99.5)
# The span is set by outliers when the central values cover less than this
# share of it.
OUTLIER_SHARE = 0.5


class Percentile(float):
    """A range end given as a percentile of the values, from 0 to 100."""

    __slots__ = ()

    def __str__(self):
        return f"p{float(self):g}"


class ValueRange:
    """A value range resolved to numbers: `lo`, `hi`, and for each end the
    percentile it came from (None for a number given as it is)."""

    __slots__ = ("lo", "hi", "percentiles")

    def __init__(self, lo, hi, percentiles=(None, None)):
        self.lo = float(lo)
        self.hi = float(hi)
        self.percentiles = tuple(percentiles)

    def __iter__(self):
        return iter((self.lo, self.hi))

    def __eq__(self, other):
        return tuple(self) == tuple(other) if isinstance(other, (ValueRange, tuple)) else False

    def __hash__(self):
        return hash((self.lo, self.hi))

    def __repr__(self):
        return f"ValueRange({self.lo!r}, {self.hi!r}, percentiles={self.percentiles!r})"

    def clips(self, integer):
        """(low end clips, high end clips) for integer or float values."""
        return tuple(integer or p is not None for p in self.percentiles)

    def text(self):
        """ "751.44 to 13,014.8 (p0.5 to p99.5)": the range in words."""
        said = f"{self.lo:,.6g} to {self.hi:,.6g}"
        if any(p is not None for p in self.percentiles):
            given = [
                str(Percentile(p)) if p is not None else f"{v:g}"
                for p, v in zip(self.percentiles, self)
            ]
            said += f" ({given[0]} to {given[1]})"
        return said


def parse_bound(value, name="value_range"):
    """A range end as given: a real number, or a percentile as "pX" with X
    from 0 to 100."""
    if isinstance(value, Percentile):
        return value
    if isinstance(value, str):
        text = value.strip()
        if text[:1] in ("p", "P"):
            try:
                share = float(text[1:])
            except ValueError:
                share = math.nan
            if not 0 <= share <= 100:
                raise ValueError(
                    f"{name}: a percentile is p0 to p100, as p0.5 or p99.5, got {value!r}"
                )
            return Percentile(share)
        raise TypeError(
            f"{name} must hold two real numbers or percentiles as 'p99.5', not {value!r}"
        )
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(
            f"{name} must hold two real numbers or percentiles as 'p99.5', "
            f"not {type(value).__name__}"
        )
    return float(value)


def check(value_range):
    """The ends of a value range as given (numbers or Percentile), checked
    as far as they can be without the values; a ValueRange as it is."""
    if value_range is None or isinstance(value_range, ValueRange):
        return value_range
    if isinstance(value_range, str):
        raise TypeError("value_range must be a pair (lo, hi)")
    try:
        lo, hi = value_range
    except TypeError, ValueError:
        raise TypeError("value_range must be a pair (lo, hi)") from None
    lo, hi = parse_bound(lo), parse_bound(hi)
    if isinstance(lo, Percentile) and isinstance(hi, Percentile):
        if not lo < hi:
            raise ValueError(
                f"value_range: the low percentile must be below the high one, got ({lo}, {hi})"
            )
    elif not isinstance(lo, Percentile) and not isinstance(hi, Percentile):
        problem = range_problem(lo, hi)
        if problem:
            raise ValueError(f"value_range {problem}, got ({lo}, {hi})")
    elif not all(math.isfinite(v) for v in (lo, hi) if not isinstance(v, Percentile)):
        raise ValueError(f"value_range must be finite, got ({lo}, {hi})")
    return lo, hi


def resolve(value_range, values):
    """The ValueRange of `value_range` (checked, or a ValueRange, returned
    as it is) over `values`, a flat array of the segmented values."""
    ends = check(value_range)
    if ends is None or isinstance(ends, ValueRange):
        return ends
    wanted = [float(v) for v in ends if isinstance(v, Percentile)]
    if wanted:
        finite = values[np.isfinite(values)] if values.dtype.kind == "f" else values
        if finite.size == 0:
            raise ValueError(
                f"value_range ({ends[0]}, {ends[1]}): no values to take a percentile of"
            )
        found = iter(np.percentile(finite, wanted).tolist())
    resolved = [next(found) if isinstance(v, Percentile) else v for v in ends]
    percentiles = [float(v) if isinstance(v, Percentile) else None for v in ends]
    lo, hi = resolved
    if range_problem(lo, hi):
        raise ValueError(
            f"value_range ({ends[0]}, {ends[1]}) gives {lo:g} to {hi:g} on these values, "
            "not a range with lo < hi: widen it"
        )
    return ValueRange(lo, hi, percentiles)


def resolve_over(pixels, channels, mask, value_range):
    """resolve() over the segmented values of `pixels` (channels last when
    `channels`, their count, is given; any leading axes, such as time, count
    together; mask: the pixels' shape without channels, or None)."""
    ends = check(value_range)
    if ends is None or isinstance(ends, ValueRange):
        return ends
    if not any(isinstance(v, Percentile) for v in ends):
        return resolve(ends, np.zeros(0))
    return resolve(ends, segmented_values(pixels, channels, mask))


def integer_ends(value_range, dtype):
    """The integer range (lo, hi) integer pixels are clipped to: the whole
    numbers inside the range, or a refusal when it holds fewer than two."""
    lo, hi = math.ceil(value_range.lo), math.floor(value_range.hi)
    if not lo < hi:
        raise ValueError(
            f"value_range {value_range.text()} holds fewer than two {np.dtype(dtype)} "
            "values: widen it"
        )
    return lo, hi


def clip(values, lo, hi, clips, segmented):
    """Clips `values` (channels last) in place to lo, hi at the ends that
    clip, on the segmented pixels only (the others keep their own values);
    returns how many pixels had a value clipped."""
    low_clip, high_clip = clips
    beyond = np.zeros(values.shape[:-1], bool)
    if low_clip:
        beyond |= (values < lo).any(axis=-1)
    if high_clip:
        beyond |= (values > hi).any(axis=-1)
    if segmented is not None:
        beyond &= segmented
    count = int(np.count_nonzero(beyond))
    if count:
        chosen = values[beyond]
        np.clip(chosen, lo if low_clip else None, hi if high_clip else None, out=chosen)
        values[beyond] = chosen
    return count


def outlier_hint(pixels, channels=0, mask=None):
    """(lowest, highest, central low, central high) when a few values set
    the span of `pixels` far beyond where nearly all of them lie (the
    central 99 % cover less than OUTLIER_SHARE of it); else None."""
    values = segmented_values(pixels, channels, mask)
    if values.dtype.kind == "f":
        values = values[np.isfinite(values)]
    if values.size == 0:
        return None
    low, high = float(values.min()), float(values.max())
    if not high > low:
        return None
    inner_low, inner_high = np.percentile(values, CENTRAL).tolist()
    if inner_high - inner_low >= OUTLIER_SHARE * (high - low):
        return None
    return low, high, inner_low, inner_high


# One region holding this share of the pixels segmented is a result that
# says little, and the front ends look for why.
DOMINANT = 0.9


def dominant_share(sizes):
    """The share of the pixels segmented that the largest region (of
    `sizes`, the regions' pixel counts) holds, when it is DOMINANT or more;
    else None."""
    sizes = np.asarray(sizes)
    if sizes.size == 0:
        return None
    share = float(sizes.max() / sizes.sum())
    return share if share >= DOMINANT else None


def outlier_notice(pixels, channels, mask, *, share, q, levels, what, suggestion):
    """When a few outliers set the span of `pixels` (see outlier_hint), the
    sentence that says so to a user whose largest region holds `share` of
    the `what` ("voxels", "pixels (time point 2)") at Q = q with `levels`,
    ending "try " + `suggestion`, the way to ask for the central range in
    that front end; else None. The command and napari say the same."""
    hint = outlier_hint(pixels, channels, mask)
    if hint is None:
        return None
    low, high, inner_low, inner_high = hint
    return (
        f"one region holds {share:.0%} of the {what} at Q = {q:g}: "
        f"a few outliers set the span of the values, {low:,.6g} to {high:,.6g} "
        f"(and {levels:,} levels), while 99 % of them lie from {inner_low:,.6g} to "
        f"{inner_high:,.6g}; try {suggestion}"
    )
