"""The napari plugin in a real (hidden) viewer: discovery from the installed
package, the dock widget's result layer, Q controls, cancel, mask and slice
preview, and the reader. Needs a display: run under xvfb-run."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import tifffile

from helpers import COMMAND

pytest.importorskip("napari", reason="the plugin needs napari")
pytest.importorskip("pytestqt", reason="make_napari_viewer needs pytest-qt")
if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
    pytest.skip("napari needs a display (run under xvfb-run)", allow_module_level=True)

from qtpy.QtCore import QThreadPool  # noqa: E402

from vek_srm_tools import auto_levels, formats, segment, write_image  # noqa: E402
from vek_srm_tools.napari import _layers, _widget  # noqa: E402
from vek_srm_tools.segmentation.result import regions_text  # noqa: E402

WAIT_MS = 20_000


def blocks(shape, seed=7, dtype=np.uint8, top=200, noise=6):
    """Blocks of a few values with some noise: a handful of regions."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, size=tuple(-(-n // 8) for n in shape))
    image = np.kron(coarse, np.ones((8,) * len(shape), np.int64))
    image = image[tuple(slice(0, n) for n in shape)] * (top // 4)
    return (image + rng.integers(0, noise, shape)).astype(dtype)


def open_widget(viewer):
    """The dock widget as napari makes it from the installed plugin."""
    _, widget = viewer.window.add_plugin_dock_widget("vek-srm", "Statistical Region Merging")
    assert isinstance(widget, _widget.SegmentWidget)
    return widget


def finish(qtbot, widget):
    """Waits (bounded) for the widget's run and every worker thread to end."""
    qtbot.waitUntil(lambda: not widget.busy, timeout=WAIT_MS)
    assert QThreadPool.globalInstance().waitForDone(WAIT_MS)
    qtbot.wait(10)


def test_plugin_is_found_in_the_installed_package():
    from importlib import metadata, resources

    from npe2 import PluginManager

    assert resources.files("vek_srm_tools.napari").joinpath("napari.yaml").is_file()
    assert metadata.version("vek-srm")
    manager = PluginManager.instance()
    manager.discover()
    manifest = manager.get_manifest("vek-srm")
    assert [w.display_name for w in manifest.contributions.widgets] == [
        "Statistical Region Merging"
    ]
    # napari asks the reader only about names its patterns match.
    patterns = manifest.contributions.readers[0].filename_patterns
    assert {f"*{suffix}" for suffix in formats.readable_suffixes()} <= set(patterns)


# (case, data, add_image options, channel axis given to segment, data given
# to segment, the labels' scale, translate and axis names)
RGB = blocks((30, 40, 3), seed=3)
RGBA = np.concatenate([RGB, np.full((30, 40, 1), 255, np.uint8)], axis=-1)
TWO_CHANNELS = blocks((2, 30, 40), seed=4)
LAYERS = [
    (
        "grey",
        blocks((40, 50)),
        {"scale": (2.0, 3.0), "translate": (5.0, 7.0)},
        None,
        None,
        (2.0, 3.0),
        (5.0, 7.0),
        ("-2", "-1"),
    ),
    (
        "volume uint16",
        blocks((6, 20, 24), dtype=np.uint16, top=4000),
        {"scale": (4.0, 1.0, 0.5), "axis_labels": ("z", "y", "x"), "units": "um"},
        None,
        None,
        (4.0, 1.0, 0.5),
        (0.0, 0.0, 0.0),
        ("z", "y", "x"),
    ),
    (
        "rgb",
        RGB,
        {"rgb": True, "scale": (0.5, 0.5), "translate": (1.0, 2.0)},
        -1,
        None,
        (0.5, 0.5),
        (1.0, 2.0),
        ("-2", "-1"),
    ),
    ("rgba", RGBA, {"rgb": True}, -1, RGB, (1.0, 1.0), (0.0, 0.0), ("-2", "-1")),
    (
        "signed",
        blocks((40, 50), dtype=np.int16, top=800) - 400,
        {},
        None,
        None,
        (1.0, 1.0),
        (0.0, 0.0),
        ("-2", "-1"),
    ),
    (
        "float",
        blocks((40, 50), top=200).astype(np.float32) / 7,
        {},
        None,
        None,
        (1.0, 1.0),
        (0.0, 0.0),
        ("-2", "-1"),
    ),
    # NumPy's default integers, as 32 bits when they fit, else as floats.
    (
        "int64",
        blocks((40, 50), dtype=np.int64, top=800) - 400,
        {},
        None,
        (blocks((40, 50), dtype=np.int64, top=800) - 400).astype(np.int32),
        (1.0, 1.0),
        (0.0, 0.0),
        ("-2", "-1"),
    ),
    (
        "int64 beyond 32 bits",
        (blocks((40, 50), dtype=np.int64) << 40),
        {},
        None,
        (blocks((40, 50), dtype=np.int64) << 40).astype(np.float64),
        (1.0, 1.0),
        (0.0, 0.0),
        ("-2", "-1"),
    ),
    (
        "channel axis c",
        TWO_CHANNELS,
        {"axis_labels": ("c", "y", "x"), "scale": (1.0, 0.25, 0.5), "translate": (3, 1, 2)},
        0,
        None,
        (0.25, 0.5),
        (1.0, 2.0),
        ("y", "x"),
    ),
]


@pytest.mark.parametrize(
    "case, data, options, channel_axis, segmented, scale, translate, names",
    LAYERS,
    ids=[c[0] for c in LAYERS],
)
def test_the_widget_labels_the_image_in_its_own_space(
    make_napari_viewer,
    qtbot,
    case,
    data,
    options,
    channel_axis,
    segmented,
    scale,
    translate,
    names,
):
    viewer = make_napari_viewer()
    viewer.add_image(data, name="cells", **options)
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    widget.set_q(16.0)
    widget.start()
    finish(qtbot, widget)

    # A float layer is segmented over the span of its values.
    segmented = data if segmented is None else segmented
    span = (
        {"value_range": (segmented.min(), segmented.max())} if segmented.dtype.kind == "f" else {}
    )
    expected = segment(segmented, 16.0, channel_axis=channel_axis, **span)
    labels = viewer.layers["cells regions"]
    np.testing.assert_array_equal(labels.data, expected.labels, err_msg=case)
    assert (tuple(labels.scale), tuple(labels.translate), labels.axis_labels) == (
        scale,
        translate,
        names,
    ), case
    units = "micrometer" if "units" in options else "pixel"
    assert [str(u) for u in labels.units] == [units] * len(scale), case
    assert (
        widget.count == expected.count and f"{expected.count:,} regions" in widget.status.text()
    ), (case, widget.status.text())


def test_q_controls_follow_each_other_and_rerun_into_the_same_layer(make_napari_viewer, qtbot):
    viewer = make_napari_viewer()
    data = blocks((48, 64), seed=11, noise=50)
    viewer.add_image(data, name="first")
    widget = open_widget(viewer)
    viewer.layers["first"].name = "cells"
    assert widget.image.currentText() == "cells"
    # Typed Q is kept as typed; the slider takes the nearest of its steps.
    widget.q_box.setValue(100.0)
    assert widget.q == 100.0
    assert widget.q_slider.value() == round((np.log2(100.0) + 4) * _widget.STEPS_PER_OCTAVE)
    widget.q_slider.setValue(9 * _widget.STEPS_PER_OCTAVE)  # 2 ** (9 - 4)
    assert widget.q == 32.0
    # The slider moved with "segment again" on: one run after the debounce.
    finish(qtbot, widget)
    first = viewer.layers["cells regions"]
    assert first.metadata["vek_srm"]["q"] == 32.0

    widget.set_q(2.0**12)
    finish(qtbot, widget)
    expected = segment(data, 2.0**12)
    assert [layer.name for layer in viewer.layers] == ["cells", "cells regions"]
    assert viewer.layers["cells regions"] is first
    np.testing.assert_array_equal(first.data, expected.labels)
    assert widget.count == expected.count > segment(data, 32.0).count
    widget.outlines.setChecked(True)
    assert (first.contour, first.opacity) == (1, 1.0)
    widget.outlines.setChecked(False)
    assert (first.contour, first.opacity) == (0, 0.5)


# (case, levels choice, number, channel axis chosen, what segment() is given)
CHOICES = [
    ("auto", "auto", None, "auto", {}),
    ("pixel type", "pixel type", None, "auto", {"levels": "dtype"}),
    ("number", "number", 256, "auto", {"levels": 256}),
    ("channels on an unnamed axis", "auto", None, 0, {"channel_axis": 0}),
]


@pytest.mark.parametrize(
    "case, levels, number, channel_axis, given", CHOICES, ids=[c[0] for c in CHOICES]
)
def test_the_levels_and_channels_chosen_reach_segment(
    make_napari_viewer, qtbot, case, levels, number, channel_axis, given
):
    viewer = make_napari_viewer()
    # Two channels on an axis napari does not name: a volume unless chosen.
    data = blocks((2, 24, 32), seed=6, dtype=np.uint16, top=1200, noise=100)
    viewer.add_image(data, name="cells")
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    widget.levels.setCurrentText(levels)
    assert widget.levels_number.isEnabled() == (number is not None)
    if number is not None:
        widget.levels_number.setValue(number)
    widget.choose(channel_axis=channel_axis)
    widget.start()
    finish(qtbot, widget)
    expected = segment(data, 32.0, **given)
    np.testing.assert_array_equal(
        viewer.layers["cells regions"].data, expected.labels, err_msg=case
    )


def test_a_time_series_is_segmented_a_time_point_at_a_time(make_napari_viewer, qtbot):
    viewer = make_napari_viewer()
    # Time second, channels first: each time point is a 2-channel image.
    data = blocks((2, 3, 24, 32), seed=12, dtype=np.uint16, top=1600, noise=60)
    data[:, 0] //= 4  # the first time point spans less than the others
    viewer.add_image(
        data, name="cells", axis_labels=("c", "t", "y", "x"), scale=(1.0, 10.0, 0.5, 0.5)
    )
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    # One levels for every time point, found over all of them.
    frames = np.moveaxis(data, 0, -1)
    levels = auto_levels(frames.reshape(-1, 32, 2), channel_axis=-1)
    for t in (2, 0):
        viewer.dims.set_point(1, 10.0 * t)
        widget.start()
        finish(qtbot, widget)
        assert widget.status.text().startswith(f"time point {t}: "), widget.status.text()
    labels = viewer.layers["cells regions"]
    assert labels.data.shape == (3, 24, 32) and tuple(labels.scale) == (10.0, 0.5, 0.5)
    for t in (0, 2):
        np.testing.assert_array_equal(
            labels.data[t],
            segment(frames[t], 32.0, channel_axis=-1, levels=levels).labels,
            err_msg=f"time point {t}",
        )
    assert not labels.data[1].any()
    assert segment(frames[0], 32.0, channel_axis=-1).levels < levels


class Gate:
    """Holds the worker at its first progress report until released, so a
    test acts while a run is surely going; every wait is bounded."""

    def __init__(self, monkeypatch):
        self.reached = threading.Event()
        self.open = threading.Event()
        self.outcomes = []
        run = _layers.run

        def gated(request, q, **options):
            progress = options["progress"]

            def held(done):
                self.reached.set()
                assert self.open.wait(WAIT_MS / 1000)
                progress(done)

            try:
                seg = run(request, q, **{**options, "progress": held})
            except _widget.Cancelled:
                self.outcomes.append(("cancelled", q))
                raise
            self.outcomes.append(("done", q))
            return seg

        monkeypatch.setattr(_layers, "run", gated)


@pytest.mark.parametrize("how", ["button", "widget deleted"])
def test_cancel_stops_the_run_and_shows_nothing(make_napari_viewer, qtbot, monkeypatch, how):
    viewer = make_napari_viewer()
    viewer.add_image(blocks((64, 64)), name="cells")
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    gate = Gate(monkeypatch)
    widget.start()
    assert widget.running and widget.cancel_button.isEnabled()
    assert gate.reached.wait(WAIT_MS / 1000)
    if how == "button":
        qtbot.mouseClick(widget.cancel_button, _widget.Qt.MouseButton.LeftButton)
        assert widget.status.text() == "cancelled"
    else:
        viewer.window.remove_dock_widget(widget)
        with qtbot.waitSignal(widget.destroyed, timeout=WAIT_MS):
            widget.deleteLater()
    gate.open.set()
    assert QThreadPool.globalInstance().waitForDone(WAIT_MS)
    qtbot.wait(10)
    assert gate.outcomes == [("cancelled", 32.0)]
    assert "cells regions" not in viewer.layers
    if how == "button":
        assert not widget.running and widget.count is None
        assert widget.status.text() == "cancelled"


def test_changing_q_during_a_run_restarts_it(make_napari_viewer, qtbot, monkeypatch):
    viewer = make_napari_viewer()
    data = blocks((64, 64), seed=5)
    viewer.add_image(data, name="cells")
    widget = open_widget(viewer)
    widget.live.setChecked(False)  # a run going is enough to restart
    gate = Gate(monkeypatch)
    widget.start()
    assert gate.reached.wait(WAIT_MS / 1000)
    widget.set_q(256.0)
    run = widget._run
    qtbot.waitUntil(lambda: widget._run > run, timeout=WAIT_MS)
    gate.open.set()
    finish(qtbot, widget)
    assert sorted(gate.outcomes) == [("cancelled", 32.0), ("done", 256.0)]
    labels = viewer.layers["cells regions"]
    np.testing.assert_array_equal(labels.data, segment(data, 256.0).labels)
    assert labels.metadata["vek_srm"] == {"q": 256.0, "count": widget.count}


def test_a_large_volume_shows_the_current_slice_first(make_napari_viewer, qtbot, monkeypatch):
    viewer = make_napari_viewer()
    # The shown slice spans fewer values than the volume: its preview is
    # segmented with the volume's levels.
    data = blocks((8, 24, 32), seed=9, dtype=np.uint16, top=4000)
    data[5] //= 16
    viewer.add_image(data, name="stack", scale=(2.0, 1.0, 1.0))
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    monkeypatch.setattr(_layers, "PREVIEW_VOXELS", data.size - 1)
    shown = []
    show = _layers.show_labels
    monkeypatch.setattr(
        _layers,
        "show_labels",
        lambda viewer, request, labels, **kw: (
            shown.append(labels.copy()),
            show(viewer, request, labels, **kw),
        )[1],
    )
    viewer.dims.set_point(0, 10.0)  # world z 10 at scale 2: slice 5
    widget.start()
    finish(qtbot, widget)

    assert len(shown) == 2
    preview, whole = shown
    levels = auto_levels(data)
    assert segment(data[5], 32.0).levels < levels
    np.testing.assert_array_equal(preview[5], segment(data[5], 32.0, levels=levels).labels)
    assert not preview[:5].any() and not preview[6:].any()
    np.testing.assert_array_equal(whole, segment(data, 32.0).labels)
    np.testing.assert_array_equal(viewer.layers["stack regions"].data, whole)


# (case, image, add_image options, mask layer kind, what segment() is given
# besides the mask)
FLOAT_CHANNELS = blocks((2, 40, 48), seed=8).astype(np.float32) / 3
FLOAT_CHANNELS[:, :5] = -50.0  # outside the mask: not in the value range
MASKED = [
    ("grey, labels mask", blocks((40, 48), seed=2), {}, "labels", {}),
    ("grey, image mask", blocks((40, 48), seed=2), {}, "image", {}),
    (
        "float channels",
        FLOAT_CHANNELS,
        {"axis_labels": ("c", "y", "x")},
        "labels",
        {"channel_axis": 0, "value_range": (0.0, FLOAT_CHANNELS.max())},
    ),
]


@pytest.mark.parametrize("case, data, options, kind, given", MASKED, ids=[c[0] for c in MASKED])
def test_a_mask_layer_leaves_label_0_outside(
    make_napari_viewer, qtbot, case, data, options, kind, given
):
    viewer = make_napari_viewer()
    viewer.add_image(data, name="cells", **options)
    inside = np.zeros((40, 48), np.uint8)
    inside[5:30, 8:40] = 3
    mask = getattr(viewer, f"add_{kind}")(inside, name="where")
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    widget.choose(image="cells", mask=mask)
    widget.start()
    finish(qtbot, widget)

    labels = viewer.layers["cells regions"].data
    expected = segment(data, 32.0, mask=inside != 0, **given)
    np.testing.assert_array_equal(labels, expected.labels, err_msg=case)
    assert not labels[inside == 0].any() and labels[inside != 0].all(), case


def layer_state(layer):
    """What a user would see changed in a layer: (kind, name, look and
    metadata), and a copy of its pixels."""
    look = (
        type(layer).__name__,
        layer.name,
        layer.opacity,
        getattr(layer, "contour", None),
        tuple(layer.scale),
        repr(layer.metadata),
    )
    return look, np.array(layer.data, copy=True)


def assert_unchanged(before, layer, case):
    look, data = before
    assert layer_state(layer)[0] == look, case
    np.testing.assert_array_equal(layer.data, data, err_msg=case)


# (case, how the user's layer of the result's name is made): the widget
# never writes into a layer it did not make, whatever it holds.
PAINTED = np.zeros((40, 48), np.uint8)
PAINTED[10:20, 10:30] = 7
USERS_LAYERS = [
    ("the user's labels", lambda v: v.add_labels(PAINTED.copy(), name="cells regions")),
    (
        "labels carrying the widget's metadata (a copy of its layer)",
        lambda v: v.add_labels(
            PAINTED.copy(),
            name="cells regions",
            metadata={"vek_srm": {"q": 32.0, "count": 3}},
        ),
    ),
    (
        "labels of another dimension",
        lambda v: v.add_labels(np.ones((3, 40, 48), np.uint8), name="cells regions"),
    ),
    ("an image layer", lambda v: v.add_image(blocks((40, 48), seed=4), name="cells regions")),
]


@pytest.mark.parametrize("case, add", USERS_LAYERS, ids=[c[0] for c in USERS_LAYERS])
def test_the_widget_never_writes_into_a_layer_it_did_not_make(
    make_napari_viewer, qtbot, case, add
):
    viewer = make_napari_viewer()
    data = blocks((40, 48), seed=2, noise=40)
    viewer.add_image(data, name="cells")
    users = add(viewer)
    before = layer_state(users)
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    widget.choose(image="cells")
    widget.start()
    finish(qtbot, widget)
    mine = viewer.layers["cells regions [2]"]
    np.testing.assert_array_equal(mine.data, segment(data, 32.0).labels, err_msg=case)
    assert "in cells regions [2] (cells regions is not the widget's)" in widget.status.text()

    # Later runs and the outline switch go to the widget's own layer.
    widget.set_q(256.0)
    widget.start()
    finish(qtbot, widget)
    widget.outlines.setChecked(True)
    assert viewer.layers["cells regions [2]"] is mine, case
    np.testing.assert_array_equal(mine.data, segment(data, 256.0).labels, err_msg=case)
    assert (mine.contour, mine.opacity) == (1, 1.0), case
    assert [layer.name for layer in viewer.layers] == [
        "cells",
        "cells regions",
        "cells regions [2]",
    ]
    assert viewer.layers["cells regions"] is users
    assert_unchanged(before, users, case)


def test_a_layer_painted_into_is_the_users_and_the_next_run_makes_another(
    make_napari_viewer, qtbot
):
    viewer = make_napari_viewer()
    data = blocks((40, 48), seed=2, noise=40)
    viewer.add_image(data, name="cells")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    widget.set_q(16.0)  # "segment again when Q changes" is on
    finish(qtbot, widget)
    first = viewer.layers["cells regions"]
    first.brush_size = 5
    first.paint((20, 20), 99)
    assert first.data[20, 20] == 99
    before = layer_state(first)

    widget.set_q(128.0)
    finish(qtbot, widget)
    assert viewer.layers["cells regions"] is first
    assert_unchanged(before, first, "painted")
    second = viewer.layers["cells regions [2]"]
    np.testing.assert_array_equal(second.data, segment(data, 128.0).labels)
    # The new layer is the widget's until painted into in turn.
    widget.set_q(512.0)
    finish(qtbot, widget)
    assert [layer.name for layer in viewer.layers] == [
        "cells",
        "cells regions",
        "cells regions [2]",
    ]
    np.testing.assert_array_equal(second.data, segment(data, 512.0).labels)
    assert_unchanged(before, first, "painted, after a second run")


def infinite_image(viewer):
    data = blocks((40, 48), seed=2).astype(np.float32)
    data[3, 4] = np.inf
    viewer.add_image(data, name="cells", contrast_limits=(0.0, 200.0))


def remove(name):
    return lambda viewer, widget: viewer.layers.remove(name)


# (case, the image, the mask, what happens while the run is held, the
# status after, whether the run's labels are shown: the mask at its start)
FAILED = [
    (
        "segment() raising in the worker",
        infinite_image,
        False,
        None,
        "cells: the values run from",
        False,
    ),
    (
        "the image removed during the run",
        lambda v: v.add_image(blocks((40, 48), seed=2), name="cells"),
        False,
        remove("cells"),
        "cells was removed: its run is cancelled",
        False,
    ),
    (
        "the mask removed during the run",
        lambda v: v.add_image(blocks((40, 48), seed=2), name="cells"),
        True,
        remove("where"),
        "regions at Q = 32",
        True,
    ),
]


@pytest.mark.parametrize(
    "case, add, masked, meanwhile, says, shown", FAILED, ids=[c[0] for c in FAILED]
)
def test_after_a_run_fails_the_widget_says_so_and_the_next_run_works(
    make_napari_viewer, qtbot, monkeypatch, case, add, masked, meanwhile, says, shown
):
    viewer = make_napari_viewer()
    add(viewer)
    inside = np.zeros((40, 48), np.uint8)
    inside[5:30, 8:40] = 1
    if masked:
        viewer.add_labels(inside, name="where")
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    widget.choose(image="cells", mask="where" if masked else None)
    gate = Gate(monkeypatch)
    widget.start()
    if meanwhile is not None:
        assert gate.reached.wait(WAIT_MS / 1000), case
        meanwhile(viewer, widget)
    gate.open.set()
    finish(qtbot, widget)
    assert says in widget.status.text(), (case, widget.status.text())
    assert not widget.running and not widget.cancel_button.isEnabled(), case
    if shown:
        expected = segment(viewer.layers["cells"].data, 32.0, mask=inside != 0).labels
        np.testing.assert_array_equal(viewer.layers["cells regions"].data, expected, err_msg=case)
    else:
        assert "cells regions" not in viewer.layers, case

    # The next run, on an image that can be segmented, works.
    data = blocks((24, 32), seed=5)
    viewer.add_image(data, name="next")
    widget.choose(image="next")
    widget.start()
    finish(qtbot, widget)
    np.testing.assert_array_equal(
        viewer.layers["next regions"].data, segment(data, 32.0).labels, err_msg=case
    )
    assert f"{widget.count:,} regions" in widget.status.text(), case


@pytest.mark.parametrize(
    "case, add, says",
    [
        (
            "four axes",
            lambda v: v.add_image(blocks((2, 3, 16, 16)), name="cells"),
            "cells: 4 axes besides the channels",
        ),
        (
            "four axes besides time",
            lambda v: v.add_image(
                blocks((2, 2, 3, 16, 16)), name="cells", axis_labels=("t", "a", "z", "y", "x")
            ),
            "cells: 4 axes besides the channels and time",
        ),
        (
            "mask of another shape",
            lambda v: (
                v.add_image(blocks((16, 16)), name="cells"),
                v.add_labels(np.ones((8, 8), np.uint8), name="m"),
            ),
            "mask m: shape (8, 8) is not the spatial shape (16, 16) of cells",
        ),
    ],
)
def test_what_cannot_be_segmented_is_said_in_the_widget(
    make_napari_viewer, qtbot, case, add, says
):
    viewer = make_napari_viewer()
    add(viewer)
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    widget.choose(image="cells", mask="m" if "m" in viewer.layers else None)
    widget.start()
    finish(qtbot, widget)
    assert says in widget.status.text(), (case, widget.status.text())
    assert "cells regions" not in viewer.layers


def test_the_reader_opens_the_commands_labels_over_their_image(make_napari_viewer, tmp_path):
    volume = blocks((5, 20, 24), dtype=np.uint16, top=3000)
    source = tmp_path / "stack.tif"
    tifffile.imwrite(
        source,
        volume,
        imagej=True,
        resolution=(2.0, 4.0),
        metadata={"axes": "ZYX", "spacing": 3.0, "unit": "micron"},
    )
    labels = tmp_path / "stack.labels.tif"
    done = subprocess.run(
        [COMMAND, "segment", source, tmp_path / "out.tif", "--labels", labels],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr

    viewer = make_napari_viewer()
    [image] = viewer.open(source, plugin="vek-srm")
    [regions] = viewer.open(labels, plugin="vek-srm")
    assert type(image).__name__ == "Image" and type(regions).__name__ == "Labels"
    for layer in (image, regions):
        np.testing.assert_allclose(layer.scale, (3.0, 0.25, 0.5), err_msg=layer.name)
        assert [str(u) for u in layer.units] == ["micrometer"] * 3, layer.name
    np.testing.assert_array_equal(regions.data, segment(volume, 32.0).labels)


def imagej_time_series(path):
    tifffile.imwrite(
        path,
        blocks((3, 16, 24)),
        imagej=True,
        resolution=(4.0, 4.0),
        metadata={"axes": "TYX", "finterval": 2.5, "unit": "um"},
    )


# (case, how the file is written, layer data shape, RGB, axis names, scale)
READ = [
    (
        "rgb png",
        lambda path: write_image(path.with_suffix(".png"), RGB, channels=("red", "green", "blue")),
        (30, 40, 3),
        True,
        ("y", "x"),
        (1.0, 1.0),
    ),
    (
        "two channels",
        lambda path: write_image(path, np.moveaxis(TWO_CHANNELS, 0, -1), channels=("a", "b")),
        (2, 30, 40),
        False,
        ("c", "y", "x"),
        (1.0, 1.0, 1.0),
    ),
    ("time series", imagej_time_series, (3, 16, 24), False, ("t", "y", "x"), (2.5, 0.25, 0.25)),
]


@pytest.mark.parametrize("case, write, shape, rgb, axes, scale", READ, ids=[c[0] for c in READ])
def test_the_reader_keeps_colour_channels_and_time(tmp_path, case, write, shape, rgb, axes, scale):
    from vek_srm_tools.napari import get_reader

    write(tmp_path / "image.tif")
    [path] = tmp_path.iterdir()
    [(pixels, options, kind)] = get_reader(str(path))(str(path))
    assert (
        kind,
        pixels.shape,
        options.get("rgb", False),
        options["axis_labels"],
        options["scale"],
    ) == ("image", shape, rgb, axes, scale), case


@pytest.mark.parametrize("name", ["image.bmp", "folder.tif", "notes.txt"])
def test_the_reader_declines_what_vek_srm_does_not_read(tmp_path, name):
    from vek_srm_tools.napari import get_reader

    if name == "folder.tif":
        (tmp_path / name).mkdir()
    assert get_reader(str(tmp_path / name)) is None


def ome_zarr_volume(path, labels_shape=None):
    """A 3-D OME-Zarr image with a scale and a translation, segmented into
    the store the reader is given (its labels/ group holds the labels);
    with `labels_shape`, a labels/ entry of that shape written by hand."""
    zarr = pytest.importorskip("zarr")
    from vek_srm_tools import cli

    group = zarr.open_group(str(path / "in.zarr"), mode="w", zarr_format=2)
    group.create_array("0", data=blocks((16, 20, 24)), chunks=(8, 8, 8))
    transforms = [
        {"type": "scale", "scale": [3.0, 0.5, 0.5]},
        {"type": "translation", "translation": [6.0, -1.0, 2.5]},
    ]
    axes = [{"name": a, "type": "space", "unit": "micrometer"} for a in "zyx"]
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": axes,
            "datasets": [{"path": "0"} | {"coordinateTransformations": transforms}],
        }
    ]
    out = path / "out.zarr"
    assert cli.main(["segment", str(path / "in.zarr"), str(out), "--chunks", "10"]) == 0
    if labels_shape is not None:
        listing = zarr.open_group(str(out / "labels"), mode="r+")
        listing.attrs["labels"] = ["segmentation", "extra"]
        extra = listing.create_group("extra")
        extra.create_array("0", data=np.zeros(labels_shape, np.uint16))
        extra.attrs["multiscales"] = [
            {"version": "0.4", "axes": axes[-len(labels_shape) :], "datasets": [{"path": "0"}]}
        ]
    return out


def test_the_reader_opens_an_ome_zarr_images_labels_over_it(tmp_path):
    from vek_srm_tools.napari import get_reader

    zarr = pytest.importorskip("zarr")
    out = ome_zarr_volume(tmp_path)
    [(image, shown, kind), (labels, options, labels_kind)] = get_reader(str(out))(str(out))
    assert (kind, labels_kind) == ("image", "labels")
    stored = np.asarray(zarr.open_array(str(out / "labels" / "segmentation" / "0"), mode="r")[...])
    np.testing.assert_array_equal(labels, stored)
    assert labels.shape == image.shape and labels.max() > 1
    for key, value in [("scale", (3.0, 0.5, 0.5)), ("translate", (6.0, -1.0, 2.5))]:
        assert shown[key] == options[key] == value, key
    assert options["name"] == "out segmentation"


def test_a_listed_label_image_that_does_not_fit_is_refused_by_name(tmp_path):
    from vek_srm_tools.napari import get_reader

    out = ome_zarr_volume(tmp_path, labels_shape=(16, 20, 23))
    with pytest.raises(formats.UnsupportedImage) as raised:
        get_reader(str(out))(str(out))
    assert str(raised.value) == (
        "out.zarr: its labels/extra is not a label image of the image's 16 x 20 x 24 voxels"
    )


def ome_tiff(**sizes):
    def write(path):
        tifffile.imwrite(
            path.with_suffix(".ome.tif"),
            blocks((16, 24)),
            ome=True,
            metadata={"axes": "YX", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5, **sizes},
        )

    return write


def ome_series(step):
    def write(path):
        tifffile.imwrite(
            path.with_suffix(".ome.tif"),
            blocks((3, 16, 24)),
            ome=True,
            metadata={"axes": "TYX", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5}
            | {"TimeIncrement": step},
        )

    return write


def nifti(axis, size):
    def write(path):
        import nibabel

        image = nibabel.Nifti1Image(blocks((12, 10, 4)).astype(np.int16), np.eye(4))
        image.header["pixdim"][axis] = size
        nibabel.save(image, path.with_suffix(".nii"))

    return write


def ome_zarr(scale):
    def write(path):
        zarr = pytest.importorskip("zarr")
        group = zarr.open_group(str(path.with_suffix(".zarr")), mode="w", zarr_format=2)
        group.create_array("0", shape=(16, 24), dtype=np.uint8)[...] = blocks((16, 24))
        group.attrs["multiscales"] = [
            {
                "version": "0.4",
                "axes": [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
                "datasets": [
                    {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}
                ],
            }
        ]

    return write


def damaged(path):
    path.with_suffix(".tif").write_bytes(b"II*\x00" + bytes(range(40)))


def fifo(path):
    os.mkfifo(path.with_suffix(".tif"))


# (case, how the file is written, what the message names besides the file)
UNREADABLE = [
    ("OME PhysicalSizeX NaN", ome_tiff(PhysicalSizeX=float("nan")), "PhysicalSizeX"),
    ("OME PhysicalSizeY infinite", ome_tiff(PhysicalSizeY=float("inf")), "PhysicalSizeY"),
    ("OME PhysicalSizeX zero", ome_tiff(PhysicalSizeX=0.0), "PhysicalSizeX"),
    ("OME PhysicalSizeY negative", ome_tiff(PhysicalSizeY=-0.5), "PhysicalSizeY"),
    ("OME TimeIncrement NaN", ome_series(float("nan")), "TimeIncrement"),
    ("NIfTI pixdim NaN", nifti(2, np.nan), "pixdim"),
    ("NIfTI pixdim infinite", nifti(3, np.inf), "pixdim"),
    ("zarr scale zero", ome_zarr([0.0, 1.0]), "scale"),
    ("zarr scale negative", ome_zarr([1.0, -2.0]), "scale"),
    ("zarr scale NaN", ome_zarr([float("nan"), 1.0]), "scale"),
    ("damaged TIFF", damaged, "damaged"),
    ("FIFO", fifo, "FIFO"),
]


@pytest.mark.parametrize("case, write, says", UNREADABLE, ids=[c[0] for c in UNREADABLE])
def test_a_file_the_reader_cannot_show_is_refused_and_the_viewer_works_on(
    make_napari_viewer, tmp_path, case, write, says
):
    write(tmp_path / "sample")
    [path] = tmp_path.iterdir()
    viewer = make_napari_viewer()
    viewer.add_image(blocks((8, 8)), name="before")
    # napari passes a reader's exception on, and reports it in a
    # notification when the file was opened from its menus.
    with pytest.raises(formats.UnsupportedImage) as raised:
        viewer.open(path, plugin="vek-srm")
    message = str(raised.value)
    assert message.startswith(f"{path.name}: ") and says in message, (case, message)
    assert [layer.name for layer in viewer.layers] == ["before"], case
    after = viewer.add_image(blocks((20, 30)), name="after", scale=(2.0, 0.5))
    viewer.reset_view()
    assert np.isfinite(viewer.layers.extent.world).all(), case
    assert tuple(after.scale) == (2.0, 0.5) and len(viewer.layers) == 2, case


def test_a_colour_mask_layer_is_refused_as_the_command_refuses_a_colour_mask():
    import napari

    image = napari.layers.Image(np.zeros((10, 12), np.uint8), name="cells")
    mask = napari.layers.Image(np.zeros((10, 12, 3), np.uint8), rgb=True, name="where")
    with pytest.raises(ValueError, match="mask where: a mask is one channel"):
        _layers.prepare(image, mask=mask)


class CountedSessions:
    """Every Session the widget makes, to see which are kept and which go."""

    def __init__(self, monkeypatch):
        from vek_srm_tools import segmentation

        self.made = []
        real = segmentation.Session

        def counted(image, **options):
            session = real(image, **options)
            self.made.append(session)
            return session

        monkeypatch.setattr(segmentation, "Session", counted)

    def open(self):
        return [s for s in self.made if not s.released]


def close_widget(viewer, widget, qtbot):
    viewer.window.remove_dock_widget(widget)
    with qtbot.waitSignal(widget.destroyed, timeout=WAIT_MS):
        widget.deleteLater()


# (case, what changes after the first runs, whether the kept image goes)
CHANGES = [
    ("nothing", lambda viewer, widget, qtbot: None, False),
    ("a new Q", lambda viewer, widget, qtbot: widget.set_q(1000.0), False),
    ("levels", lambda viewer, widget, qtbot: widget.levels.setCurrentText("pixel type"), True),
    ("mask", lambda viewer, widget, qtbot: widget.choose(image="cells", mask="where"), True),
    ("channels", lambda viewer, widget, qtbot: widget.choose(channel_axis=0), True),
    (
        "image data",
        lambda viewer, widget, qtbot: setattr(
            viewer.layers["cells"], "data", blocks((2, 40, 48), seed=14)
        ),
        True,
    ),
    (
        "percentile range",
        lambda viewer, widget, qtbot: widget.set_value_range(("p1", "p99")),
        True,
    ),
    ("range mode", lambda viewer, widget, qtbot: widget.range_mode.setCurrentText("values"), True),
    ("image removed", lambda viewer, widget, qtbot: viewer.layers.remove("cells"), True),
    ("widget closed", close_widget, True),
]


@pytest.mark.parametrize("case, change, goes", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_q_change_reuses_the_prepared_image_until_it_changes(
    make_napari_viewer, qtbot, monkeypatch, case, change, goes
):
    viewer = make_napari_viewer()
    # Two channels on an unnamed axis: grey volume unless chosen.
    data = blocks((2, 40, 48), seed=13, noise=30)
    viewer.add_image(data, name="cells")
    viewer.add_labels(np.ones((40, 48), np.uint8), name="where")
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    widget.choose(image="cells")
    sessions = CountedSessions(monkeypatch)
    for q in (32.0, 256.0, 8.0):
        widget.set_q(q)
        widget.start()
        finish(qtbot, widget)
        np.testing.assert_array_equal(
            viewer.layers["cells regions"].data, segment(data, q).labels, err_msg=f"{case} {q}"
        )
    assert len(sessions.made) == 1 and sessions.open() == sessions.made, case
    change(viewer, widget, qtbot)
    qtbot.wait(10)
    assert sessions.made[0].released == goes, case


@pytest.mark.parametrize("how", ["typed", "slider"])
def test_a_large_image_shows_a_coarse_result_first(make_napari_viewer, qtbot, monkeypatch, how):
    viewer = make_napari_viewer()
    data = blocks((90, 100), seed=15, dtype=np.uint16, top=3000, noise=200)
    viewer.add_image(data, name="cells", scale=(0.5, 0.5))
    widget = open_widget(viewer)
    # Any run counts as long: a coarse result comes first.
    monkeypatch.setattr(_layers, "COARSE_SECONDS", 0.0)
    shown = []
    show = _layers.show_labels
    monkeypatch.setattr(
        _layers,
        "show_labels",
        lambda viewer, request, labels, **kw: (
            shown.append(labels.copy()),
            show(viewer, request, labels, **kw),
        )[1],
    )
    levels = auto_levels(data)
    for q in (64.0, 512.0):
        shown.clear()
        # "segment again when Q changes" is on: a typed Q runs at once, a
        # slider's once it rests, its coarse result at once.
        if how == "typed":
            widget.set_q(q)
        else:
            widget.q_slider.setValue(round((np.log2(q) + 4) * _widget.STEPS_PER_OCTAVE))
            assert widget.q == q
        finish(qtbot, widget)
        assert len(shown) == 2, q
        coarse, whole = shown
        # Every 2nd pixel (the first factor; the run is expected short),
        # segmented with the whole image's levels, each spread over 2 x 2.
        expected = segment(data[::2, ::2], q, levels=levels).labels
        np.testing.assert_array_equal(coarse[::2, ::2], expected, err_msg=str(q))
        np.testing.assert_array_equal(coarse[1::2, 1::2], expected, err_msg=str(q))
        np.testing.assert_array_equal(whole, segment(data, q).labels, err_msg=str(q))
        np.testing.assert_array_equal(viewer.layers["cells regions"].data, whole)
        assert widget.status.text().startswith(f"{regions_text(widget.count)} at Q = {q:g}")


# (case, control and value, what segment() is given besides the image)
CONTROLS = [
    ("min size", "min_size", 30, {"q": 256.0, "min_size": 30}),
    ("region count", "regions", 12, {"regions": 12}),
]


@pytest.mark.parametrize("case, control, value, given", CONTROLS, ids=[c[0] for c in CONTROLS])
def test_min_size_and_a_region_count_reach_segment(
    make_napari_viewer, qtbot, case, control, value, given
):
    viewer = make_napari_viewer()
    data = blocks((48, 64), seed=16, noise=60)
    viewer.add_image(data, name="cells")
    widget = open_widget(viewer)
    widget.set_q(256.0)
    finish(qtbot, widget)
    getattr(widget, control).setValue(value)  # "segment again" is on
    finish(qtbot, widget)
    expected = segment(data, **given)
    np.testing.assert_array_equal(
        viewer.layers["cells regions"].data, expected.labels, err_msg=case
    )
    assert widget.count == expected.count, case
    if control == "regions":
        # The Q picked is shown, and a Q set by hand turns the count off.
        assert widget.q == pytest.approx(expected.q, rel=1e-4), case
        assert f"(picked for {value} regions)" in widget.status.text(), widget.status.text()
        widget.set_q(64.0)
        assert widget.regions.value() == 0 and widget.target is None, case


@pytest.mark.parametrize(
    "case, data, levels",
    [
        ("8-bit", blocks((30, 40)), 256),
        ("12-bit", blocks((30, 40), dtype=np.uint16, top=4000), 4096),
    ],
)
def test_the_levels_box_shows_the_levels_used(make_napari_viewer, qtbot, case, data, levels):
    viewer = make_napari_viewer()
    viewer.add_image(data, name="cells")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    assert auto_levels(data) == levels, case
    assert widget.levels_number.value() == levels and not widget.levels_number.isEnabled(), case
    assert f"{levels:,} levels" in widget.status.text(), case


def test_one_region_is_said_in_the_singular(make_napari_viewer, qtbot):
    viewer = make_napari_viewer()
    viewer.add_image(np.full((20, 30), 90, np.uint8), name="flat")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    assert widget.count == 1
    assert widget.status.text().startswith("1 region at Q = 32"), widget.status.text()


def alphas(layer, count):
    return layer.colormap.map(np.arange(count + 1))[:, 3]


def test_the_largest_region_or_a_chosen_label_can_be_left_transparent(make_napari_viewer, qtbot):
    viewer = make_napari_viewer()
    data = blocks((40, 48), seed=2, noise=40)
    viewer.add_image(data, name="cells")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    layer = viewer.layers["cells regions"]
    own = layer.colormap
    seg = segment(data, 32.0)
    largest = int(np.argmax(seg.sizes)) + 1
    colours = own.map(np.arange(seg.count + 1))
    for choice, label, hidden in [(1, None, largest), (2, 3, 3)]:
        widget.transparent.setCurrentIndex(choice)
        if label is not None:
            widget.transparent_label.setValue(label)
        shown = layer.colormap.map(np.arange(seg.count + 1))
        assert shown[0, 3] == 0 and shown[hidden, 3] == 0, choice
        others = [k for k in range(1, seg.count + 1) if k != hidden]
        # Every other label keeps the colour the layer gave it.
        np.testing.assert_allclose(shown[others], colours[others], atol=1e-6, err_msg=choice)
    # Kept over a new Q; and label 0 alone gives the layer its own colormap back.
    widget.set_q(128.0)
    finish(qtbot, widget)
    assert alphas(layer, widget.count)[3] == 0
    widget.transparent.setCurrentIndex(0)
    assert layer.colormap is own


# (case, file name, what the file keeps of the pixel size)
SAVED = [
    ("OME-TIFF", "cells.labels.ome.tif"),
    ("NIfTI", "cells.labels.nii.gz"),
    ("zarr", "cells.labels.zarr"),
]


@pytest.mark.parametrize("case, name", SAVED, ids=[c[0] for c in SAVED])
def test_save_writes_the_labels_with_the_pixel_size_and_the_region_table(
    make_napari_viewer, qtbot, tmp_path, case, name
):
    import csv

    viewer = make_napari_viewer()
    data = blocks((6, 20, 24), dtype=np.uint16, top=4000)
    viewer.add_image(data, name="cells", scale=(3.0, 0.5, 0.25), units="mm")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    assert widget.save_button.isEnabled()
    widget.save(tmp_path / name)
    finish(qtbot, widget)
    assert widget.status.text() == f"saved {name} and cells.labels.csv", widget.status.text()
    expected = segment(data, 32.0)
    record = formats.read(tmp_path / name)
    np.testing.assert_array_equal(record.ordered("ZYX").pixels, expected.labels, err_msg=case)
    spacing = [record.ordered("ZYX").spacing_of(a) for a in "ZYX"]
    assert [s for s, _ in spacing] == pytest.approx([3.0, 0.5, 0.25]), case
    assert {u for _, u in spacing} == {"mm"}, case
    with open(tmp_path / "cells.labels.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [int(r["label"]) for r in rows] == list(range(1, expected.count + 1)), case
    np.testing.assert_allclose(
        [float(r["size"]) for r in rows], expected.sizes * 3.0 * 0.5 * 0.25, err_msg=case
    )
    np.testing.assert_allclose(
        [float(r["mean"]) for r in rows], expected.region_means, err_msg=case
    )


def test_save_carries_what_the_source_file_says(make_napari_viewer, qtbot, tmp_path):
    import nibabel

    affine = np.array([[0, 0, 2.0, -10], [0, 1.5, 0, 5], [1.0, 0, 0, 3], [0, 0, 0, 1]])
    volume = blocks((5, 16, 20), dtype=np.int16, top=1500)
    image = nibabel.Nifti1Image(np.transpose(volume, (2, 1, 0)), affine)
    image.header.set_xyzt_units("mm")
    nibabel.save(image, tmp_path / "ct.nii.gz")
    viewer = make_napari_viewer()
    viewer.open(tmp_path / "ct.nii.gz", plugin="vek-srm")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    widget.save(tmp_path / "ct.labels.nii.gz")
    finish(qtbot, widget)
    saved = nibabel.load(tmp_path / "ct.labels.nii.gz")
    np.testing.assert_allclose(saved.affine, affine)
    np.testing.assert_array_equal(
        np.transpose(np.asarray(saved.dataobj), (2, 1, 0)),
        segment(formats.read(tmp_path / "ct.nii.gz").ordered("ZYX").pixels, 32.0).labels,
    )


def test_save_says_what_cannot_be_written(make_napari_viewer, qtbot, tmp_path):
    viewer = make_napari_viewer()
    viewer.add_image(blocks((20, 24)), name="cells")
    widget = open_widget(viewer)
    assert not widget.save_button.isEnabled()
    finish(qtbot, widget)
    widget.save(tmp_path / "cells.jpg")
    finish(qtbot, widget)
    assert widget.status.text().startswith("cells.jpg: "), widget.status.text()
    assert list(tmp_path.iterdir()) == []


def test_the_manifest_offers_a_labels_writer_and_samples():
    from npe2 import PluginManager

    manager = PluginManager.instance()
    manager.discover()
    contributions = manager.get_manifest("vek-srm").contributions
    [writer] = contributions.writers
    assert writer.layer_types == ["labels"]
    assert {".ome.tif", ".tif", ".nii", ".gz", ".zarr"} <= set(writer.filename_extensions)
    assert {s.key for s in contributions.sample_data} == {"photograph", "volume"}


@pytest.mark.parametrize("name", ["labels.ome.tif", "labels.nii.gz", "labels.zarr", "labels.tif"])
def test_napari_saves_labels_through_the_plugin_with_their_pixel_size(
    make_napari_viewer, tmp_path, name
):
    viewer = make_napari_viewer()
    labels = blocks((5, 16, 20), top=40, noise=1).astype(np.uint16)
    viewer.add_labels(labels, name="regions", scale=(2.0, 0.5, 0.25), units="mm")
    written = viewer.layers.save(str(tmp_path / name), plugin="vek-srm")
    assert [os.path.basename(p) for p in written] == [name]
    record = formats.read(tmp_path / name).ordered("ZYX")
    np.testing.assert_array_equal(record.pixels, labels, err_msg=name)
    assert [record.spacing_of(a) for a in "ZYX"] == [
        (pytest.approx(2.0), "mm"),
        (pytest.approx(0.5), "mm"),
        (pytest.approx(0.25), "mm"),
    ], name


@pytest.mark.parametrize(
    "key, shape, scale",
    [("photograph", (512, 512), (1.0, 1.0)), ("volume", (48, 96, 96), (2.0, 0.5, 0.5))],
)
def test_each_sample_opens_and_segments(make_napari_viewer, qtbot, key, shape, scale):
    viewer = make_napari_viewer()
    [layer] = viewer.open_sample("vek-srm", key)
    assert (layer.data.shape, tuple(layer.scale)) == (shape, scale), key
    widget = open_widget(viewer)
    finish(qtbot, widget)
    regions = viewer.layers[f"{layer.name} regions"]
    np.testing.assert_array_equal(regions.data, segment(layer.data, 32.0).labels, err_msg=key)
    assert widget.count > 1, key


def test_a_multiband_layer_shows_three_bands_as_colour_and_segments_the_bands_chosen(
    make_napari_viewer, qtbot
):
    viewer = make_napari_viewer()
    bands = blocks((6, 40, 48), seed=17, dtype=np.uint16, top=3000, noise=80)
    layer = viewer.add_image(
        bands,
        name="scene",
        axis_labels=("c", "y", "x"),
        scale=(1.0, 0.5, 0.25),
        units=("pixel", "m", "m"),
        metadata={"channels": ("blue", "green", "red", "nir", "swir1", "swir2")},
    )
    widget = open_widget(viewer)
    widget.live.setChecked(False)
    assert widget.channels.currentData() == 0 and widget.bands.count() == 6
    red, green, blue = widget.show_composite([3, 1, 0])
    for shown, colour, band, name in (
        (red, "red", 3, "nir"),
        (green, "green", 1, "green"),
        (blue, "blue", 0, "blue"),
    ):
        assert shown.name == f"scene {colour}: {name}", colour
        assert (shown.colormap.name, str(shown.blending)) == (colour, "additive"), colour
        np.testing.assert_array_equal(shown.data, bands[band], err_msg=colour)
        assert tuple(shown.scale) == (0.5, 0.25), colour
    assert not layer.visible
    # Showing other bands updates the same three layers.
    again = widget.show_composite([5, 4, 2])
    same = [
        _layers.unproxied(a) is _layers.unproxied(b) for a, b in zip(again, (red, green, blue))
    ]
    assert same == [True] * 3 and len(viewer.layers) == 4
    np.testing.assert_array_equal(red.data, bands[5])

    widget.choose(image="scene")
    widget.choose_bands((0, 2, 5))
    assert widget.chosen_bands == (0, 2, 5)
    widget.start()
    finish(qtbot, widget)
    expected = segment(bands[[0, 2, 5]], 32.0, channel_axis=0)
    np.testing.assert_array_equal(viewer.layers["scene regions"].data, expected.labels)
    assert widget.result.region_means.shape == (expected.count, 3)
    assert _layers.channel_names(layer, widget._request) == ("blue", "red", "swir2")


# A fresh process (napari's imports are made once a process): the widget
# segments a layer as it opens, and what the GUI thread imports while it
# shows the result is printed.
FIRST_RESULT = """
import sys
import numpy as np
import napari
from vek_srm_tools.napari import _layers

shown = []
show = _layers.show_labels


def recorded(*args, **kwargs):
    before = set(sys.modules)
    layer = show(*args, **kwargs)
    shown.append(sorted(set(sys.modules) - before))
    return layer


_layers.show_labels = recorded
viewer = napari.Viewer(show=False)
steps = np.arange(16, dtype=np.uint8).reshape(4, 4) * 16
viewer.add_image(np.kron(steps, np.ones((32, 32), np.uint8)))
_, widget = viewer.window.add_plugin_dock_widget("vek-srm", "Statistical Region Merging")
app = napari.qt.get_qapp()
while not shown or widget.busy:
    app.processEvents()
print(widget.count, shown[0])
viewer.close()
"""


def test_the_first_result_is_shown_without_importing_anything(tmp_path):
    # napari's first Labels layer imports pandas and more, a fifth of a
    # second of the GUI thread: the widget has a worker import it first.
    (tmp_path / "first.py").write_text(FIRST_RESULT)
    done = subprocess.run(
        [sys.executable, "first.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    count, imported = done.stdout.split(" ", 1)
    assert int(count) > 1 and imported.strip() == "[]", done.stdout


@pytest.mark.parametrize("runs", ["short", "long"])
def test_the_slider_waits_to_rest_only_when_a_run_is_long(
    make_napari_viewer, qtbot, monkeypatch, runs
):
    # A run of the whole image no longer than a preview's would be starts
    # as the slider moves; a longer one once the slider rests.
    viewer = make_napari_viewer()
    viewer.add_image(blocks((40, 50), seed=21), name="cells")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    if runs == "long":
        monkeypatch.setattr(_layers, "COARSE_SECONDS", 0.0)
    widget.q_slider.setValue(widget.q_slider.value() + 3)
    assert widget._debounce.isActive() == (runs == "long"), runs
    assert widget._soon.isActive() == (runs == "short"), runs
    finish(qtbot, widget)
    np.testing.assert_array_equal(
        viewer.layers["cells regions"].data, segment(viewer.layers["cells"].data, widget.q).labels
    )


def test_a_run_goes_on_once_its_preview_is_shown(make_napari_viewer, qtbot, monkeypatch):
    # Showing a preview (a new labels layer, the first time) is the GUI
    # thread's; the run of the whole waits for it rather than compete for
    # the interpreter lock.
    viewer = make_napari_viewer()
    data = blocks((64, 80), seed=22, dtype=np.uint16, top=3000, noise=200)
    viewer.add_image(data, name="cells")
    monkeypatch.setattr(_layers, "COARSE_SECONDS", 0.0)
    events = []
    run, show = _layers.run, _layers.show_labels

    def running(*args, coarse=1, **kwargs):
        events.append(("run", coarse))
        return run(*args, coarse=coarse, **kwargs)

    def showing(*args, **kwargs):
        events.append(("shown", None))
        return show(*args, **kwargs)

    monkeypatch.setattr(_layers, "run", running)
    monkeypatch.setattr(_layers, "show_labels", showing)
    widget = open_widget(viewer)
    finish(qtbot, widget)
    assert events == [("run", 2), ("shown", None), ("run", 1), ("shown", None)], events


@pytest.mark.parametrize("outlines", [False, True], ids=["filled", "outlines"])
def test_the_look_given_to_the_labels_layer_stays_across_runs(make_napari_viewer, qtbot, outlines):
    viewer = make_napari_viewer()
    data = blocks((40, 50), seed=23)
    viewer.add_image(data, name="cells")
    widget = open_widget(viewer)
    widget.outlines.setChecked(outlines)
    finish(qtbot, widget)
    layer = viewer.layers["cells regions"]
    assert (layer.contour, layer.opacity) == ((1, 1.0) if outlines else (0, 0.5)), outlines
    # The user's own opacity is kept by the next runs, which go into the
    # same layer.
    layer.opacity = 0.8
    for q in (8.0, 300.0):
        widget.set_q(q)
        finish(qtbot, widget)
        assert viewer.layers["cells regions"] is layer
        np.testing.assert_array_equal(layer.data, segment(data, q).labels, err_msg=str(q))
        assert layer.opacity == 0.8 and layer.contour == int(outlines), (outlines, q)


def hot(dtype=np.uint16, seed=21):
    """Tissue-like classes around 1,000 to 1,900 with a few hot pixels at
    60,000: auto levels and span follow the hot pixels."""
    rng = np.random.default_rng(seed)
    image = blocks((64, 72), seed=seed, dtype=np.int64, top=1200, noise=40) + 1000
    image[rng.integers(0, 64, 20), rng.integers(0, 72, 20)] = 60_000
    return image.astype(dtype)


def finished_with(qtbot, widget, change):
    change()
    widget.start()
    finish(qtbot, widget)
    return widget.status.text()


# (case, layer, the range chosen)
RANGED = [
    ("uint16, percentiles", hot(), ("p0.5", "p99.5")),
    ("float32, percentiles", hot(np.float32), ("p0.5", "p99.5")),
    ("uint16, values", hot(), (1000.0, 2000.0)),
    ("int16, percentiles p2 to p99", hot(np.int32).clip(0, 32767).astype(np.int16), ("p2", "p99")),
    ("float32, values holding them all", hot(np.float32), (0.0, 65535.0)),
]


@pytest.mark.parametrize("case, data, value_range", RANGED, ids=[c[0] for c in RANGED])
def test_the_value_range_reaches_segment_and_the_status_says_it(
    make_napari_viewer, qtbot, case, data, value_range
):
    viewer = make_napari_viewer()
    viewer.add_image(data, name="mri")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    widget.live.setChecked(False)
    status = finished_with(qtbot, widget, lambda: widget.set_value_range(value_range))
    expected = segment(data, 32.0, value_range=value_range)
    np.testing.assert_array_equal(viewer.layers["mri regions"].data, expected.labels, err_msg=case)
    assert widget.value_range == tuple(value_range), case
    assert widget.result.value_range == expected.value_range, case
    assert f"range {expected.value_range.text()}" in status, (case, status)
    clipped = f"{expected.clipped:,} pixels clipped"
    assert (clipped in status) == (expected.clipped > 0), (case, status)
    assert "outliers" not in status, (case, status)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32], ids=["uint16", "float32"])
def test_outliers_that_set_the_span_name_the_percentile_range_which_fixes_it(
    make_napari_viewer, qtbot, dtype
):
    from vek_srm_tools.segmentation import ranges
    from vek_srm_tools.segmentation.levels import float_span

    data = hot(dtype)
    viewer = make_napari_viewer()
    viewer.add_image(data, name="mri")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    said = widget.status.text()
    # What the widget did before it had a range: floats over their own span.
    plain = segment(data, 32.0, value_range=float_span(data) if dtype is np.float32 else None)
    share = ranges.dominant_share(plain.sizes)
    assert share is not None, plain.sizes.max() / plain.sizes.sum()
    notice = ranges.outlier_notice(
        data,
        0,
        None,
        share=share,
        q=32.0,
        levels=plain.levels,
        what="pixels",
        suggestion='the range "percentiles", 0.5 to 99.5',
    )
    assert notice is not None and notice[1:] in said, said
    # Choosing percentiles, their boxes at the central range already,
    # segments again (live) over it: the classes, no notice.
    widget.range_mode.setCurrentText("percentiles")
    finish(qtbot, widget)
    assert widget.value_range == ("p0.5", "p99.5")
    expected = segment(data, 32.0, value_range=("p0.5", "p99.5"))
    np.testing.assert_array_equal(viewer.layers["mri regions"].data, expected.labels)
    assert ranges.dominant_share(expected.sizes) is None, expected.sizes.max()
    assert "outliers" not in widget.status.text(), widget.status.text()
    # Back to auto: today's result, and the notice again.
    widget.range_mode.setCurrentText("auto")
    finish(qtbot, widget)
    assert widget.value_range is None
    np.testing.assert_array_equal(viewer.layers["mri regions"].data, plain.labels)
    assert "a few outliers" in widget.status.text()


# (case, layer, the range chosen, what the status says)
REFUSED = [
    (
        "float values beyond",
        hot(np.float32),
        (1000.0, 2000.0),
        "mri: the values run from 1000.0 to 60000.0, beyond value_range",
    ),
    (
        "values of a layer mapped onto uint16",
        hot(np.uint64) * np.uint64(2**40),
        (0.0, 1e12),
        "mri: its uint64 values are mapped onto uint16 to be segmented",
    ),
    ("low above high", hot(), (2000.0, 1000.0), "mri: value_range"),
    ("percentiles crossed", hot(), ("p90", "p10"), "mri: value_range: the low percentile"),
]


@pytest.mark.parametrize("case, data, value_range, says", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_range_that_cannot_be_used_is_said_and_the_next_run_works(
    make_napari_viewer, qtbot, case, data, value_range, says
):
    from vek_srm_tools.segmentation import pixel_types

    viewer = make_napari_viewer()
    viewer.add_image(data, name="mri")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    viewer.layers.remove("mri regions")
    widget.live.setChecked(False)
    status = finished_with(qtbot, widget, lambda: widget.set_value_range(value_range))
    assert says in status, (case, status)
    assert "mri regions" not in viewer.layers, case
    status = finished_with(qtbot, widget, lambda: widget.set_value_range(("p0.5", "p99.5")))
    # uint64 beyond 32 bits is mapped onto uint16 first, as without a range.
    pixels = pixel_types.segmentable(data, ("p0.5", "p99.5"), rescale="if needed")
    expected = segment(pixels, 32.0, value_range=("p0.5", "p99.5"))
    np.testing.assert_array_equal(viewer.layers["mri regions"].data, expected.labels, err_msg=case)
    assert regions_text(expected.count) in status, (case, status)


def test_a_time_series_and_its_previews_are_clipped_to_the_whole_series_range(
    make_napari_viewer, qtbot, monkeypatch
):
    from vek_srm_tools.segmentation import series

    # The hot pixels in the last time point alone: each time point's own
    # percentiles would differ from the series'.
    frames = np.stack([hot(seed=s) for s in (30, 31, 32)])
    frames[:2] = np.minimum(frames[:2], 2500)
    viewer = make_napari_viewer()
    viewer.add_image(frames, name="mri", axis_labels=("t", "y", "x"))
    widget = open_widget(viewer)
    finish(qtbot, widget)
    widget.live.setChecked(False)
    # A coarse preview first, as on a large image: clipped as the whole is.
    monkeypatch.setattr(_layers, "coarse_factor", lambda request, seconds=None: 2)
    widget.set_value_range(("p0.5", "p99.5"))
    expected = series.segment_series(frames, q=32.0, value_range=("p0.5", "p99.5"))
    for t in range(3):
        viewer.dims.set_point(0, t)
        widget.start()
        finish(qtbot, widget)
        np.testing.assert_array_equal(
            viewer.layers["mri regions"].data[t], expected[t].labels, err_msg=f"time point {t}"
        )
        assert widget.result.value_range == expected[t].value_range, t
        assert f"range {expected[t].value_range.text()}" in widget.status.text(), t


def test_the_range_row_fits_the_dock(make_napari_viewer, qtbot, tmp_path):
    """The range row at the dock's narrowest: every control whole, in the
    widget. A screenshot goes to VEK_SRM_SHOT when that is set, to look at."""
    viewer = make_napari_viewer(show=True)
    viewer.add_image(hot(), name="mri")
    widget = open_widget(viewer)
    finish(qtbot, widget)
    widget.set_value_range((751.44, 13014.8))
    finish(qtbot, widget)
    qtbot.wait(50)
    shot = os.environ.get("VEK_SRM_SHOT")
    if shot:
        viewer.window._qt_window.grab().save(shot)
    assert widget.range_low.text() == "751.44" and widget.range_high.text() == "13014.8"
    for control in (widget.range_mode, widget.range_low, widget.range_high):
        box = control.geometry()
        corner = control.parentWidget().mapTo(widget, box.bottomRight())
        assert corner.x() < widget.width(), (control, corner.x(), widget.width())
    assert widget.range_mode.width() >= widget.range_mode.minimumSizeHint().width()
    for box in (widget.range_low, widget.range_high):
        shown = box.lineEdit()
        assert shown.width() > shown.fontMetrics().horizontalAdvance(box.text()), box.text()
