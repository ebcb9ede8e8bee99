"""Q for a target region count, and the range of Q that the target count
searches and napari's slider shows."""

import math

# Where a target region count looks for its Q, on a logarithmic scale.
Q_RANGE = (2.0**-4, 2.0**20)
# Merges one search makes at most: the two ends, 21 halvings (Q then known
# to a few parts in a million) and, when the best was not the last, that
# one again.
_HALVINGS = 21
SEARCH_MERGES = _HALVINGS + 3


def search_q(engine, target, stage, start, end):
    """Bisects log2(Q) over Q_RANGE for the count nearest to target; leaves
    the engine merged at the Q it returns. Of the values tried, the one
    whose count is nearest to the target wins (of equal distances, the
    smaller Q). stage(a, b) gives the progress callable of the share a..b
    of the call (None for none)."""
    tried = {}
    last = [None]

    def count_at(exponent):
        q = 2.0**exponent
        k = len(tried)
        count = engine.merge(
            q,
            stage(
                start + (end - start) * k / SEARCH_MERGES,
                start + (end - start) * (k + 1) / SEARCH_MERGES,
            ),
        )
        tried[q] = count
        last[0] = q
        return count

    lo, hi = math.log2(Q_RANGE[0]), math.log2(Q_RANGE[1])
    if count_at(lo) < target and count_at(hi) > target:
        # The count grows with Q in practice, though nothing guarantees it:
        # the bisection steers by it, and the best of all tries is kept.
        for _ in range(_HALVINGS):
            mid = (lo + hi) / 2
            count = count_at(mid)
            if count == target:
                break
            if count < target:
                lo = mid
            else:
                hi = mid
    best = min(tried, key=lambda q: (abs(tried[q] - target), q))
    if best != last[0]:
        engine.merge(
            best,
            stage(start + (end - start) * (SEARCH_MERGES - 1) / SEARCH_MERGES, end),
            keep_order=False,
        )
    return best
