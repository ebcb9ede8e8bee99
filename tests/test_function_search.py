"""The search for a target region count on curves of count against Q whose
shape is known: how many merges it makes, where it stops and which Q it
takes (the whole call on real images: test_function_sweep.py)."""

import math
import zlib

import pytest

pytest.importorskip("vek_srm_tools.segmentation", reason="the function is built")
from vek_srm_tools.segmentation.search import Q_RANGE, SEARCH_MERGES, search_q  # noqa: E402


class Curve:
    """An engine whose merge at Q gives count(Q), recording every merge."""

    def __init__(self, count):
        self.count = count
        self.merged = []

    def merge(self, q, progress=None, keep_order=True):
        self.merged.append(q)
        return self.count(q)


def search(count, target):
    curve = Curve(count)
    q = search_q(curve, target, lambda a, b: None, 0.0, 0.9)
    return curve, q


def bent(slope, bend):
    """log2(count) against log2(Q) bending like a photograph's: steeper
    below Q = 32, 1000 regions at 32."""

    def count(q):
        x = math.log2(q) - 5
        return round(2.0 ** (10 + slope * x - bend * x * x * (1.0 if x < 0 else 0.3)))

    return count


# A merge costs most of a call: on smooth curves the search gets within
# 0.5 % in a handful of merges, from far below and far above Q = 32.
@pytest.mark.parametrize(
    "slope, bend", [(1.0, 0.0), (2.0, 0.0), (1.3, 0.06), (1.6, 0.12), (0.9, 0.05)]
)
@pytest.mark.parametrize("target", [300, 5000, 30000, 200000])
def test_smooth_curves_take_few_merges(slope, bend, target):
    curve, q = search(bent(slope, bend), target)
    case = f"slope {slope} bend {bend} target {target}: merges at {curve.merged}"
    assert abs(curve.count(q) - target) <= target // 200, case
    assert len(curve.merged) <= 5, case
    assert curve.merged[-1] == q, case


def wavering(q):
    """A smooth trend and a count that wavers by up to 3 from one Q to the next."""
    trend = 100 * (q / 32) ** 1.3
    return max(1, round(trend) + zlib.crc32(repr(q).encode()) % 7 - 3)


# (case, count against Q, target, the count the search must end at or None)
CURVES = [
    # 9 below Q = 3, 11 from there: 10 lies as far from both; the smaller Q wins.
    ("jump over the target", lambda q: 9 if q < 3.0 else 11, 10, 9),
    ("flat", lambda q: 5, 1000, 5),
    ("beyond the top", lambda q: min(10**6, round(q)), 10**7, 10**6),
    ("below the bottom", lambda q: 40, 3, 40),
    ("wavering, exact", wavering, 150, 150),
    ("wavering, below 200", wavering, 37, None),
]


@pytest.mark.parametrize("name, count, target, want", CURVES, ids=[c[0] for c in CURVES])
def test_the_nearest_count_tried_wins_and_the_engine_ends_at_it(name, count, target, want):
    curve, q = search(count, target)
    case = f"{name}: merges at {curve.merged}"
    assert len(set(curve.merged)) <= SEARCH_MERGES, case
    assert Q_RANGE[0] <= q <= Q_RANGE[1], case
    tried = {p: count(p) for p in curve.merged}
    assert q == min(tried, key=lambda p: (abs(tried[p] - target), p)), case
    assert curve.merged[-1] == q, case
    if want is not None:
        assert count(q) == want, case


def test_a_jump_is_narrowed_to_a_few_parts_in_a_million():
    curve, q = search(lambda q: 9 if q < 3.0 else 11, 10)
    below = max(p for p in curve.merged if p < 3.0)
    above = min(p for p in curve.merged if p >= 3.0)
    assert above / below - 1 < 2e-5, curve.merged
