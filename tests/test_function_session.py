"""Session: one image prepared once and segmented at many values of Q
gives, call after call, exactly segment()'s result; a stopped call keeps
the session usable; release() frees it from any thread."""

import threading

import numpy as np
import pytest

from helpers import blocks

pytest.importorskip("vek_srm_tools.segmentation", reason="the function is built")
from vek_srm_tools import segment  # noqa: E402
from vek_srm_tools.segmentation import Session  # noqa: E402


def same_segmentation(a, b, case):
    assert (a.count, a.q, a.levels) == (b.count, b.q, b.levels), case
    assert (a.value_range, a.clipped, a.merged) == (b.value_range, b.clipped, b.merged), case
    for name in ("labels", "sizes", "region_means", "means"):
        x, y = getattr(a, name), getattr(b, name)
        assert x.dtype == y.dtype, f"{case}: {name}"
        np.testing.assert_array_equal(x, y, err_msg=f"{case}: {name}")


def _images():
    rng = np.random.default_rng(41)
    mask = np.ones((50, 60), bool)
    mask[20:30, 10:50] = False
    floats = (blocks(rng, (50, 60), 100, 6, 6, 120) / 100).astype(np.float32)
    floats[3, 4] = np.nan
    return {
        "grey uint8": (blocks(rng, (50, 60), 256, 12, 6, 255).astype(np.uint8), {}),
        "uint16 12-bit": (blocks(rng, (50, 60), 4096, 90, 6, 4095).astype(np.uint16), {}),
        "colour": (
            blocks(rng, (40, 50, 3), 256, 14, 5, 255).astype(np.uint8),
            {"channel_axis": -1},
        ),
        "six bands first": (
            blocks(rng, (6, 40, 50), 1000, 30, 5, 1023).astype(np.uint16),
            {"channel_axis": 0},
        ),
        "int16 masked": (
            (blocks(rng, (50, 60), 1800, 40, 6, 1800) - 900).astype(np.int16),
            {"mask": mask},
        ),
        "float with a range": (floats, {"value_range": (0.0, 1.2)}),
        "float clipped to a percentile": (floats, {"value_range": ("p1", 1.2)}),
        "volume": (blocks(rng, (6, 20, 24), 256, 10, 4, 255).astype(np.uint8), {}),
        "levels given": (blocks(rng, (50, 60), 256, 12, 6, 255).astype(np.uint8), {"levels": 64}),
        "int16 masked, clipped to percentiles": (
            (blocks(rng, (50, 60), 1800, 40, 6, 1800) - 900).astype(np.int16),
            {"mask": mask, "value_range": ("p2", "p98")},
        ),
    }


IMAGES = _images()
# Up and down the range, one value twice, min_size on some calls.
CALLS = [(64.0, 0), (4.0, 0), (1024.0, 10), (64.0, 0), (16.0, 3), (2.0**20, 0), (1 / 16, 0)]


@pytest.mark.parametrize("name", list(IMAGES))
def test_every_call_equals_segment(name):
    image, options = IMAGES[name]
    counts = set()
    with Session(image, **options) as session:
        for q, min_size in CALLS:
            seg = session.segment(q, min_size=min_size)
            same_segmentation(
                seg,
                segment(image, q, min_size=min_size, **options),
                f"{name} q={q} min_size={min_size}",
            )
            counts.add(seg.count)
        assert session.levels == seg.levels and session.shape == seg.labels.shape, name
    assert len(counts) > 3, f"{name}: the counts should vary with Q"


@pytest.mark.parametrize("name", ["grey uint8", "colour", "int16 masked"])
def test_a_region_count_picks_what_segment_picks(name):
    image, options = IMAGES[name]
    with Session(image, **options) as session:
        session.segment(32.0)
        for target in (5, 40, 3):
            case = f"{name} regions={target}"
            same_segmentation(
                session.segment(regions=target, min_size=2),
                segment(image, regions=target, min_size=2, **options),
                case,
            )
        # And a plain Q after a search.
        same_segmentation(session.segment(100.0), segment(image, 100.0, **options), name)


class Stop(Exception):
    pass


def stopper(after, reports):
    """A progress callable that raises on its `after`-th report."""

    def progress(done):
        reports.append(done)
        if len(reports) >= after:
            raise Stop

    return progress


def reports_of(session, q):
    reports = []
    session.segment(q, progress=reports.append)
    return reports


# (case, calls before the one stopped, whether the order is kept after it)
STOPS = [("first call", 0, False), ("a later call", 2, True)]


@pytest.mark.parametrize("case, calls_before, kept", STOPS, ids=[c[0] for c in STOPS])
def test_a_stopped_call_raises_and_keeps_a_sorted_order(case, calls_before, kept):
    # Large enough for the sort to report progress of its own, which tells
    # a call that sorts from one that merges on a kept order.
    image = np.random.default_rng(5).integers(0, 256, (1500, 1500)).astype(np.uint8)
    with Session(image) as fresh:
        sorting, merging = reports_of(fresh, 300.0), reports_of(fresh, 300.0)
    assert sorting != merging
    with Session(image) as session:
        for k in range(calls_before):
            session.segment(8.0 * (k + 1))
        reports = []
        with pytest.raises(Stop):
            # The first report comes before the merge, the second in it.
            session.segment(50.0, progress=stopper(2, reports))
        # After the report that raised, none.
        assert len(reports) == 2 and reports[0] == 0.0, case
        assert reports_of(session, 300.0) == (merging if kept else sorting), case
        same_segmentation(session.segment(300.0), segment(image, 300.0), case)


def test_a_call_stopped_before_it_starts_changes_nothing():
    image, _ = IMAGES["grey uint8"]
    with Session(image) as session:
        reports = []
        with pytest.raises(Stop):
            session.segment(8.0, progress=stopper(1, reports))
        assert reports == [0.0]
        same_segmentation(session.segment(8.0), segment(image, 8.0), "after a stop")


def test_progress_rises_to_one_on_every_call():
    image, _ = IMAGES["grey uint8"]
    with Session(image) as session:
        for q in (8.0, 64.0):
            reports = []
            session.segment(q, progress=reports.append)
            assert reports == sorted(reports) and reports[-1] == 1.0, q


def test_arguments_are_checked_as_segment_checks_them():
    image, _ = IMAGES["grey uint8"]
    with pytest.raises(TypeError):
        Session(image.astype(np.float32))
    with pytest.raises(ValueError):
        Session(image, mask=np.ones((3, 3), bool))
    with Session(image) as session:
        for call, error in (
            (lambda: session.segment(0.0), ValueError),
            (lambda: session.segment(8.0, regions=3), TypeError),
            (lambda: session.segment(8.0, min_size=-1), ValueError),
            (lambda: session.segment(True), TypeError),
        ):
            with pytest.raises(error):
                call()
        same_segmentation(session.segment(8.0), segment(image, 8.0), "after refusals")


def test_a_released_session_refuses_calls():
    image, _ = IMAGES["grey uint8"]
    session = Session(image)
    session.segment(8.0)
    session.release()
    session.release()  # twice is harmless
    assert session.released
    with pytest.raises(ValueError, match="released"):
        session.segment(8.0)


def test_release_from_another_thread_stops_the_call_going():
    rng = np.random.default_rng(6)
    image = blocks(rng, (700, 800), 256, 30, 9, 255).astype(np.uint8)
    session = Session(image)
    session.segment(16.0)
    reached, go_on = threading.Event(), threading.Event()

    def progress(done):
        reached.set()
        assert go_on.wait(20)

    raised = []

    def call():
        try:
            session.segment(64.0, progress=progress)
        except Exception as e:
            raised.append(e)

    worker = threading.Thread(target=call)
    worker.start()
    assert reached.wait(20)
    session.release()  # returns at once, the call holding the session
    assert session.released
    go_on.set()
    worker.join(20)
    assert not worker.is_alive()
    assert len(raised) == 1 and "released" in str(raised[0]), raised


def test_calls_from_two_threads_take_turns():
    image, _ = IMAGES["colour"]
    results = {}
    with Session(image, channel_axis=-1) as session:
        threads = [
            threading.Thread(target=lambda q=q: results.__setitem__(q, session.segment(q)))
            for q in (4.0, 32.0, 256.0)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    for q, seg in results.items():
        same_segmentation(seg, segment(image, q, channel_axis=-1), f"q={q}")
    assert sorted(results) == [4.0, 32.0, 256.0]


def test_doctest_example_runs():
    import doctest

    from vek_srm_tools.segmentation import session

    failed, attempted = doctest.testmod(session)
    assert attempted >= 3 and failed == 0
