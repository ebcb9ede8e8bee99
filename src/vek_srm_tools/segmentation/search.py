"""Q for a target region count, and the range of Q that the search covers
and napari's slider shows."""

import math

# Where a target region count looks for its Q.
Q_RANGE = (2.0**-4, 2.0**20)
# Merges one search makes at most: about what halving the range's 24
# octaves to a few parts in a million of Q takes.
SEARCH_MERGES = 26
# How far past its estimate a step before the bracket goes.
_PAST = 1.25
# Q is known well enough once the bracket is this narrow, in octaves.
_NARROWEST = 24 / 2**21


def search_q(engine, target, stage, start, end):
    """The Q whose region count is nearest to `target`; leaves the engine
    merged at it. Of the values tried, the one whose count is nearest wins
    (of equal distances, the smaller Q).

    The count grows with Q roughly as a power of it, so the search works on
    log2(count) against log2(Q): from Q = 32 it steps along the slope of
    its last two tries (the count taken to grow as Q at first) until it has
    counts on both sides of the target, then narrows that bracket by false
    position (the Illinois variant, which keeps an end that stays from
    holding the search back). It ends at a count within 0.5 % of the target
    (exactly the target below 200), at a bracket a few parts in a million
    of Q wide, or at an end of Q_RANGE that the target lies beyond.
    stage(a, b) gives the progress callable of the share a..b of the call
    (or None)."""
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
    below = above = previous = None  # (log2 Q, miss) of tries
    kept = None  # the end of the bracket the last step kept
    x, slope = 5.0, 1.0
    for _ in range(SEARCH_MERGES - 1):
        count = count_at(x)
        if abs(count - target) <= close:
            break
        point = (x, miss(count))
        if below is None or above is None:
            if count < target:
                below = point
            else:
                above = point
            if below is None or above is None:
                if x in (low_end, high_end):
                    break  # the target lies beyond this end of the range
                if (
                    previous is not None
                    and point[0] != previous[0]
                    and (point[1] - previous[1]) / (point[0] - previous[0]) > 0
                ):
                    slope = (point[1] - previous[1]) / (point[0] - previous[0])
                previous = point
                # A little past the estimate, so that the next try likely
                # brackets the target rather than creeping up on it.
                x = min(max(x - _PAST * point[1] / slope, low_end), high_end)
                continue
        else:
            # False position: the new point replaces the end on its side;
            # an end kept twice running counts half as far off.
            if count < target:
                below = point
                above = (above[0], above[1] / 2) if kept == "above" else above
                kept = "above"
            else:
                above = point
                below = (below[0], below[1] / 2) if kept == "below" else below
                kept = "below"
        if (
            above[0] - below[0] <= _NARROWEST
            if above[0] > below[0]
            else below[0] - above[0] <= _NARROWEST
        ):
            break
        x = below[0] - below[1] * (above[0] - below[0]) / (above[1] - below[1])
    best = min(tried, key=lambda q: (abs(tried[q] - target), q))
    if best != last[0]:
        engine.merge(
            best,
            stage(start + (end - start) * (SEARCH_MERGES - 1) / SEARCH_MERGES, end),
            keep_order=False,
        )
    return best
