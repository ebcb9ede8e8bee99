"""Q for a target region count, and the range of Q that the search covers
and napari's slider shows."""

import math

# Where a target region count looks for its Q.
Q_RANGE = (2.0**-4, 2.0**20)
# Merges one search makes at most: about what halving the range's 24
# octaves to a few parts in a million of Q takes.
SEARCH_MERGES = 26
# The slope of log2(count) against log2(Q) that the first step takes: on
# photographs the count grows faster than Q below Q = 32 and about as Q
# above it.
_SLOPE_DOWN, _SLOPE_UP = 1.5, 1.2
# How far past its estimate a step before the bracket goes: a little, so
# that the next try likely brackets the target without landing far from it.
_PAST = 1.1
# Q is known well enough once the bracket is this narrow, in octaves.
_NARROWEST = 24 / 2**21


def search_q(engine, target, stage, start, end):
    """The Q whose region count is nearest to `target`; leaves the engine
    merged at it. Of the values tried, the one whose count is nearest wins
    (of equal distances, the smaller Q).

    The count grows with Q roughly as a power of it, so the search works on
    log2(count) against log2(Q). A merge costs most of a whole call, so the
    search aims straight at the target: from Q = 32 it steps along the
    slope of its last two tries (a typical slope at first) until it has
    counts on both sides of the target, then takes the secant through its
    last two tries while that stays inside the bracket and halves the
    bracket at least every two steps; otherwise false position, or the
    bracket's middle when the count jumps or wavers. It ends at a count
    within 0.5 % of the target (exactly the target below 200), at a bracket
    a few parts in a million of Q wide, or at an end of Q_RANGE that the
    target lies beyond. stage(a, b) gives the progress callable of the
    share a..b of the call (or None)."""
    tried = {}
    last = [None]

    def count_at(exponent):
        q = 2.0**exponent
        if q not in tried:
            k = min(len(tried), SEARCH_MERGES - 1)
            tried[q] = engine.merge(
                q,
                stage(
                    start + (end - start) * k / SEARCH_MERGES,
                    start + (end - start) * (k + 1) / SEARCH_MERGES,
                ),
            )
            last[0] = q
        return tried[q]

    def miss(count):
        """How far a count is from the target, in octaves."""
        return math.log2(max(count, 0.5) / target)

    low_end, high_end = math.log2(Q_RANGE[0]), math.log2(Q_RANGE[1])
    close = target // 200
    below = above = None  # (log2 Q, miss) of the latest tries on each side
    recent = []  # the last two tries
    widths = []  # the bracket's width before each step inside it
    x, slope = 5.0, None
    for _ in range(SEARCH_MERGES - 1):
        count = count_at(x)
        if abs(count - target) <= close:
            break
        point = (x, miss(count))
        recent = [*recent[-1:], point]
        if count < target:
            below = point
        else:
            above = point
        if below is None or above is None:
            if x in (low_end, high_end):
                break  # the target lies beyond this end of the range
            if slope is None:
                slope = _SLOPE_UP if count < target else _SLOPE_DOWN
            if len(recent) == 2 and recent[0][0] != x:
                rise = (point[1] - recent[0][1]) / (x - recent[0][0])
                # A count that stood still (or fell back) says nothing of
                # the slope; twice the step gets across a plateau quickly.
                slope = min(max(rise, 0.25), 4.0) if rise > 0 else slope / 2
            x = min(max(x - _PAST * point[1] / slope, low_end), high_end)
            continue
        lo, hi = sorted((below[0], above[0]))
        if hi - lo <= _NARROWEST:
            break
        widths.append(hi - lo)
        if len(widths) >= 3 and widths[-1] > widths[-3] / 2:
            # Two steps that did not halve the bracket: a count that jumps
            # or wavers, where only halving gets on.
            x = (lo + hi) / 2
            continue
        (a, fa), (b, fb) = recent
        secant = b - fb * (b - a) / (fb - fa) if fa != fb else None
        if secant is not None and lo < secant < hi:
            x = secant
        else:
            x = below[0] - below[1] * (above[0] - below[0]) / (above[1] - below[1])
    best = min(tried, key=lambda q: (abs(tried[q] - target), q))
    if best != last[0]:
        engine.merge(
            best,
            stage(start + (end - start) * (SEARCH_MERGES - 1) / SEARCH_MERGES, end),
            keep_order=False,
        )
    return best
