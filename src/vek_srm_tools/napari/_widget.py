"""The dock widget "Statistical Region Merging": Q on a logarithmic slider
with a typed value beside it, the levels, the value range, the channels, a
mask; the segmentation runs in a worker thread with progress and a cancel button."""

import contextlib
import math
import os
import threading
import time
import weakref

import napari
import numpy as np
from qtpy.QtCore import QObject, Qt, QThreadPool, QTimer, Signal
from qtpy.QtWidgets import (
    QCheckBox,
    QComboBox,
    QDoubleSpinBox,
    QFileDialog,
    QFormLayout,
    QHBoxLayout,
    QLabel,
    QListWidget,
    QListWidgetItem,
    QProgressBar,
    QPushButton,
    QSlider,
    QSpinBox,
    QVBoxLayout,
    QWidget,
)

from .. import formats
from ..segmentation import ranges
from ..segmentation.result import Segmentation, regions_text
from ..segmentation.search import Q_RANGE
from . import _layers

# Q over the range a target region count searches, on the slider 8 steps an
# octave; the spin box beside it takes any value in that range, and the
# slider follows to its nearest step.
LOG2_Q_MIN, LOG2_Q_MAX = (round(math.log2(q)) for q in Q_RANGE)
STEPS_PER_OCTAVE = 8
# Slider drags settle this long before a run of the whole image starts; a
# preview (see _layers.coarse_factor) follows the slider at once. A value
# typed into the Q box starts its run at once, and so does a slider's when
# the image's runs are short (see SegmentWidget._rerun).
DEBOUNCE_MS = 200
PROGRESS_STEPS = 1000
# Seconds between updates of the progress bar.
PROGRESS_INTERVAL = 0.2
# The longest a run waits for its preview to be shown before it goes on
# (the GUI thread busy elsewhere, the widget closed).
HANDOVER_SECONDS = 1.0


_warm_lock = threading.Lock()
_warmed = False


def _warm_up():
    """Makes (and drops) a tiny Labels layer, once a process: the first one
    imports what napari's Labels layers use (pandas for their features,
    scikit-image's colour conversions for their colours), a fifth of a
    second that the GUI thread would otherwise spend as it shows the first
    result. Called from worker threads: when the widget is made, and by a
    run before it hands its first result over (waiting for the first call
    if that is still going)."""
    global _warmed
    with _warm_lock:
        if _warmed:
            return
        _warmed = True
        # Only to be quicker: nothing here may stop a run.
        with contextlib.suppress(Exception):
            napari.layers.Labels(np.zeros((2, 2), np.uint8))


class Cancelled(Exception):
    """Raised from the progress callback to stop a run."""


def _slider_position(q):
    return round((math.log2(q) - LOG2_Q_MIN) * STEPS_PER_OCTAVE)


def _slider_q(position):
    return 2.0 ** (position / STEPS_PER_OCTAVE + LOG2_Q_MIN)


class _QSpinBox(QDoubleSpinBox):
    """Q as typed: no trailing zeros, 32 rather than 32.0000."""

    def textFromValue(self, value):
        return f"{value:.6g}"


class _EndBox(QDoubleSpinBox):
    """A range end as typed: its decimals when it has them, 99.5 rather
    than 99.500000, and never an exponent the box could not read back."""

    def textFromValue(self, value):
        text = f"{value:.{self.decimals()}f}"
        return text.rstrip("0").rstrip(".") if "." in text else text

    def _narrowed(self, hint):
        # Qt sizes the box for its longest value, VALUE_LIMIT's 13 digits:
        # room for 9 characters is enough beside the dock's other rows,
        # and a longer value scrolls in its box.
        metrics = self.fontMetrics()
        longest = max(
            metrics.horizontalAdvance(self.prefix() + self.textFromValue(v) + " ")
            for v in (self.minimum(), self.maximum())
        )
        room = metrics.horizontalAdvance(self.prefix() + "-00000.00 ")
        hint.setWidth(hint.width() - max(0, longest - room))
        return hint

    def sizeHint(self):
        return self._narrowed(super().sizeHint())

    def minimumSizeHint(self):
        return self._narrowed(super().minimumSizeHint())


# The value-range choices, and the ends each starts from: the central
# range the outlier notice names, and for values the layer's own (see
# SegmentWidget._range_chosen).
RANGE_MODES = ("auto", "percentiles", "values")
# The largest magnitude a range end in values takes: a box's width follows
# it, and the dock is narrow.
VALUE_LIMIT = 1e12


def _in_pool(function):
    """Runs function() on a thread of Qt's global pool. Not napari's
    thread_worker: it wraps every run in warnings.catch_warnings(), which
    swaps the process's one list of warning filters when the run starts and
    ends, and so undoes the GUI thread's own catch_warnings (napari's, as it
    makes a Labels layer) when a run ends meanwhile."""
    QThreadPool.globalInstance().start(function)


class _Relay(QObject):
    """What a worker thread sends to the widget, each with its run's
    number: made in the GUI thread for one run (or save) and kept by the
    worker, so that a widget deleted meanwhile (the viewer closed) only
    leaves its signals unconnected."""

    # (run, stage, share done)
    progressed = Signal(int, int, float)
    # (run, preview), (run, result), (status text of a save)
    yielded = Signal(int, object)
    returned = Signal(int, object)
    saved = Signal(object)


def _work(
    request,
    q,
    levels,
    plane,
    cancel,
    report,
    sessions=None,
    coarse=1,
    coarse_only=False,
    min_size=0,
    regions=None,
):
    """A run in the worker thread: a preview first (yielded) when there is
    one, the slice `plane` of a volume or the `coarse` image of a 2-D one,
    then the whole (unless coarse_only: the preview alone, as Q moves), with
    min_size (a coarse image's shrunk by the pixels each of its pixels
    stands for) and, for the whole, a target region count `regions`.
    What is shown is made here, in 8 or 16 bits and of the layer's shape,
    so that the GUI thread only hands it over. Returns ("done", seg,
    labels, notice: what the command would say of outliers, or None),
    ("coarse", None), ("cancelled", None) or ("error", message):
    nothing is raised out of the thread."""
    stage = 0

    def progress(done):
        if cancel.is_set():
            raise Cancelled
        if not coarse_only:
            report(stage, done)

    try:
        if plane is not None or coarse > 1:
            seg = _layers.run(
                request,
                q,
                levels=levels,
                plane=plane,
                coarse=coarse,
                min_size=round(min_size / coarse**2),
                progress=progress,
                sessions=sessions,
            )
            if plane is not None:
                labels = _layers.preview_labels(request, plane, seg.labels)
            else:
                labels = _layers.coarse_labels(request, seg.labels, coarse)
            _warm_up()
            yield ("preview", plane, coarse, seg, labels)
            if coarse_only:
                return ("cancelled" if cancel.is_set() else "coarse", None)
            stage = 1
        if cancel.is_set():
            return ("cancelled", None)
        start = time.perf_counter()
        seg = _layers.run(
            request,
            q,
            levels=levels,
            min_size=min_size,
            regions=regions,
            progress=progress,
            sessions=sessions,
        )
        if sessions is not None:
            sessions.timed(request, levels, time.perf_counter() - start)
        labels = _layers.narrow(seg.labels)
        notice = None
        # Only advice: a failure here costs the run nothing.
        with contextlib.suppress(Exception):
            notice = _layers.outlier_notice(request, seg, levels)
        _warm_up()
        return ("done", seg, labels, notice)
    except Cancelled:
        return ("cancelled", None)
    except Exception as e:  # shown in the widget; nothing may escape the thread
        return ("error", str(e) or type(e).__name__)


def _save(path, request, result, channels):
    """Writes a result's labels and region table (see SegmentWidget.save)."""
    name = os.path.basename(path)
    try:
        table = _layers.save_result(path, request, result, channels=channels)
    except Exception as e:  # said in the status line
        return ("error", f"{name}: {str(e) or type(e).__name__}")
    return ("saved", f"saved {name} and {os.path.basename(table)}")


class SegmentWidget(QWidget):
    """Segments the chosen image layer into the Labels layer "NAME regions"
    (a layer of the widget's own: see _layers.show_labels)."""

    def __init__(self, napari_viewer):
        super().__init__()
        self.viewer = napari_viewer
        self._run = 0
        self._cancel = None
        self._worker = None
        self._plane = None
        self._coarse = 1
        self._request = None
        # The image layer of the run going, to stop it when the layer goes.
        self._source = None
        self.count = None
        # The images prepared for the engine, kept between runs so that a
        # new Q sorts no pairs: used in worker threads only, one run at a
        # time (a Session's own lock), released from here.
        self._sessions = _layers.Sessions()
        # What the Sessions were made for, from the controls: when it
        # changes they go.
        self._settings = None
        # The Q whose coarse result is shown, with the settings it had.
        self._coarse_shown = None
        # Whether the Sessions are to go when the run going ends.
        self._stale = False
        self._progress_shown = 0.0
        # The last full result (its means left out) and what it was of, for
        # saving it and for the labels drawn transparent.
        self.result = None
        self._result_request = None
        # The names of the channels segmented, for the table.
        self._result_channels = None
        # (count, sizes) of the labels shown, preview or full.
        self._shown = None
        self._saving = None
        # The labels layer last given the look chosen (see _look).
        self._looked = None

        self.image = QComboBox()
        self.channels = QComboBox()
        self.mask = QComboBox()
        self.q_slider = QSlider(Qt.Orientation.Horizontal)
        self.q_slider.setRange(0, (LOG2_Q_MAX - LOG2_Q_MIN) * STEPS_PER_OCTAVE)
        self.q_box = _QSpinBox()
        self.q_box.setRange(2.0**LOG2_Q_MIN, 2.0**LOG2_Q_MAX)
        self.q_box.setDecimals(4)
        self.q_box.setStepType(QDoubleSpinBox.StepType.AdaptiveDecimalStepType)
        self.q_box.setKeyboardTracking(False)
        self.levels = QComboBox()
        self.levels.addItems(["auto", "pixel type", "number"])
        # Shows the levels a run used when they are chosen for you; a
        # double spin box, as a pixel type's may be 2^32.
        self.levels_number = QDoubleSpinBox()
        self.levels_number.setDecimals(0)
        self.levels_number.setRange(2, 2.0**32)
        self.levels_number.setValue(256)
        self.levels_number.setEnabled(False)
        # The value range segmented: the values' own span (auto), two
        # percentiles of them, or two values; beyond it, values are clipped.
        self.range_mode = QComboBox()
        self.range_mode.addItems(RANGE_MODES)
        self.range_mode.setToolTip(
            "the values segmented: beyond the range they are clipped to it, "
            "so that a few outliers set neither the levels nor the regions"
        )
        self.range_low, self.range_high = _EndBox(), _EndBox()
        for box in (self.range_low, self.range_high):
            box.setKeyboardTracking(False)
            box.setEnabled(False)
        # Each mode's ends, kept while another is chosen.
        self._range_ends = {"percentiles": list(ranges.CENTRAL), "values": None}
        self._range_boxes("auto")
        self.min_size = QSpinBox()
        self.min_size.setRange(0, 2**31 - 1)
        self.min_size.setSuffix(" pixels")
        self.min_size.setToolTip("regions smaller than this join their nearest neighbour")
        self.regions = QSpinBox()
        self.regions.setRange(0, 2**31 - 1)
        self.regions.setSpecialValueText("off: Q as set")
        self.regions.setToolTip("a region count to aim at: Q is picked for it, and shown")
        self.regions.setKeyboardTracking(False)
        self.transparent = QComboBox()
        self.transparent.addItems(["label 0 only", "and the largest region", "and the label"])
        # Narrower than its longest choice when the dock is: the row's name
        # stays whole.
        self.transparent.setSizeAdjustPolicy(
            QComboBox.SizeAdjustPolicy.AdjustToMinimumContentsLengthWithIcon
        )
        self.transparent.setMinimumContentsLength(12)
        self.transparent_label = QSpinBox()
        self.transparent_label.setRange(1, 2**31 - 1)
        self.transparent_label.setEnabled(False)
        self.save_button = QPushButton("Save labels and table…")
        self.save_button.setEnabled(False)
        # Of a multichannel layer: the channels segmented, and three shown
        # as colour.
        self.bands = QListWidget()
        self.bands.setMaximumHeight(90)
        self.bands.setToolTip("the channels segmented together")
        self.composite = [QComboBox() for _ in _layers.COMPOSITE_COLOURS]
        self.composite_button = QPushButton("Show as colour")
        self.composite_button.setToolTip(
            "three channels as red, green and blue layers over each other"
        )
        self.live = QCheckBox("segment again when Q changes")
        self.live.setChecked(True)
        self.outlines = QCheckBox("show outlines only")
        self.outlines.toggled.connect(self._outline)
        self.run_button = QPushButton("Segment")
        self.cancel_button = QPushButton("Cancel")
        self.cancel_button.setEnabled(False)
        self.progress = QProgressBar()
        self.progress.setRange(0, PROGRESS_STEPS)
        self.progress.setValue(0)
        self.status = QLabel("")
        self.status.setWordWrap(True)
        self.status.setTextInteractionFlags(Qt.TextInteractionFlag.TextSelectableByMouse)

        q_row = QHBoxLayout()
        q_row.addWidget(self.q_slider, 3)
        q_row.addWidget(self.q_box, 1)
        levels_row = QHBoxLayout()
        levels_row.addWidget(self.levels, 1)
        levels_row.addWidget(self.levels_number)
        # The ends on a row of their own: beside the mode, a value as large
        # as VALUE_LIMIT would squeeze them in a narrow dock.
        ends_row = QHBoxLayout()
        ends_row.addWidget(self.range_low, 1)
        ends_row.addWidget(QLabel("to"))
        ends_row.addWidget(self.range_high, 1)
        composite_row = QHBoxLayout()
        for box in self.composite:
            composite_row.addWidget(box, 1)
        composite_row.addWidget(self.composite_button)
        self._band_rows = (self.bands, composite_row)
        transparent_row = QHBoxLayout()
        transparent_row.addWidget(self.transparent, 1)
        transparent_row.addWidget(self.transparent_label)
        buttons = QHBoxLayout()
        buttons.addWidget(self.run_button)
        buttons.addWidget(self.cancel_button)
        form = QFormLayout()
        form.addRow("image", self.image)
        form.addRow("channels", self.channels)
        form.addRow("bands", self.bands)
        form.addRow("colour", composite_row)
        self._form = form
        form.addRow("Q", q_row)
        form.addRow("regions", self.regions)
        form.addRow("min size", self.min_size)
        form.addRow("levels", levels_row)
        form.addRow("range", self.range_mode)
        form.addRow("from", ends_row)
        form.addRow("mask", self.mask)
        form.addRow("transparent", transparent_row)
        layout = QVBoxLayout(self)
        layout.addLayout(form)
        layout.addWidget(self.live)
        layout.addWidget(self.outlines)
        layout.addLayout(buttons)
        layout.addWidget(self.progress)
        layout.addWidget(self.status)
        layout.addWidget(self.save_button)
        layout.addStretch(1)
        self.setMinimumWidth(400)

        self._debounce = QTimer(self)
        self._debounce.setSingleShot(True)
        self._debounce.setInterval(DEBOUNCE_MS)
        self._debounce.timeout.connect(self.start)
        # Q changes arriving in one pass of the event loop make one coarse run.
        self._coarse_timer = QTimer(self)
        self._coarse_timer.setSingleShot(True)
        self._coarse_timer.setInterval(0)
        self._coarse_timer.timeout.connect(lambda: self.start(coarse_only=True))
        # A typed Q, a new min size or region count: a run once this pass of
        # the event loop is over.
        self._soon = QTimer(self)
        self._soon.setSingleShot(True)
        self._soon.setInterval(0)
        self._soon.timeout.connect(self.start)
        self._sliding = False

        self.q_slider.valueChanged.connect(self._slider_moved)
        self.q_box.valueChanged.connect(self._q_typed)
        self.levels.currentIndexChanged.connect(self._levels_chosen)
        self.levels_number.valueChanged.connect(self._settings_changed)
        self.range_mode.currentIndexChanged.connect(self._range_chosen)
        self.range_low.valueChanged.connect(self._range_changed)
        self.range_high.valueChanged.connect(self._range_changed)
        self.image.currentIndexChanged.connect(self._image_chosen)
        self.channels.currentIndexChanged.connect(self._settings_changed)
        self.mask.currentIndexChanged.connect(self._settings_changed)
        self.min_size.valueChanged.connect(self._min_size_changed)
        self.regions.valueChanged.connect(self._regions_changed)
        self.transparent.currentIndexChanged.connect(self._transparent_chosen)
        self.transparent_label.valueChanged.connect(lambda _: self._show_transparent())
        self.save_button.clicked.connect(self._save_clicked)
        self.bands.itemChanged.connect(self._settings_changed)
        self.channels.currentIndexChanged.connect(self._channels_chosen)
        self.composite_button.clicked.connect(lambda: self.show_composite())
        self.run_button.clicked.connect(lambda: self.start())
        self.cancel_button.clicked.connect(lambda: self.cancel())

        # A run outlives a closed viewer only until its next progress
        # report, and the images kept for the engine go with the widget.
        runs = self._runs = set()
        sessions = self._sessions
        self.destroyed.connect(
            lambda *_: ([event.set() for event in list(runs)], sessions.release())
        )
        if not _warmed:
            _in_pool(_warm_up)
        self.set_q(32.0)

        events = self.viewer.layers.events
        for event in (events.inserted, events.removed, events.moved):
            event.connect(self._refresh_layers)
        self._refresh_layers()

    # --- the controls -----------------------------------------------------

    @property
    def q(self):
        return self.q_box.value()

    def set_q(self, q):
        """Sets Q as if typed (the slider follows)."""
        self.q_box.setValue(q)

    def _slider_moved(self, position):
        self._sliding = True
        try:
            self.q_box.setValue(_slider_q(position))
        finally:
            self._sliding = False

    def _q_typed(self, q):
        self.q_slider.blockSignals(True)
        self.q_slider.setValue(_slider_position(q))
        self.q_slider.blockSignals(False)
        # A Q set by hand replaces a region count aimed at.
        self.regions.blockSignals(True)
        self.regions.setValue(0)
        self.regions.blockSignals(False)
        self._rerun(sliding=self._sliding)

    def _rerun(self, sliding=False):
        """A new run as the controls changed (with "segment again" on, or
        while a run goes): a slider's once it rests, with its preview at
        once; another control's at once. A slider's too when the whole
        image takes no longer than a run with a preview would (its last run,
        COARSE_SECONDS): waiting for the slider to rest would cost more than
        the run, which the next move cancels."""
        if not (self.live.isChecked() or self.running):
            return
        seconds = self._sessions.last_seconds
        if sliding and (seconds is None or seconds > _layers.COARSE_SECONDS):
            self._soon.stop()
            self._debounce.start()
            self._coarse_timer.start()
        else:
            self._debounce.stop()
            self._soon.start()

    def _show_q(self, q):
        """Shows a Q picked for a region count, starting nothing."""
        for control, value in ((self.q_box, q), (self.q_slider, _slider_position(q))):
            control.blockSignals(True)
            control.setValue(value)
            control.blockSignals(False)

    def _min_size_changed(self, value):
        self._coarse_shown = None
        self._rerun()

    def _regions_changed(self, value):
        self._rerun()

    @property
    def target(self):
        """The region count aimed at, or None."""
        return self.regions.value() or None

    def _levels_chosen(self, index):
        self.levels_number.setEnabled(index == 2)
        self._settings_changed()

    def _range_boxes(self, mode):
        """Sets the two end boxes up for a mode: percentiles from 0 to 100,
        values as large as VALUE_LIMIT; auto shows the percentiles' ends,
        greyed."""
        ends = self._range_ends.get(mode) or self._range_ends["percentiles"]
        percent = mode != "values"
        for box, value in zip((self.range_low, self.range_high), ends):
            box.blockSignals(True)
            box.setDecimals(3 if percent else 6)
            box.setRange(0.0, 100.0) if percent else box.setRange(-VALUE_LIMIT, VALUE_LIMIT)
            box.setSingleStep(0.5 if percent else 1.0)
            box.setPrefix("p" if percent else "")
            box.setValue(value)
            box.setEnabled(mode != "auto")
            box.blockSignals(False)

    def _range_chosen(self, index):
        mode = RANGE_MODES[index]
        if mode == "values" and self._range_ends["values"] is None:
            # The values' own span to start from: the last run's range,
            # else the layer's contrast limits.
            layer = self.image_layer
            used = getattr(self.result, "value_range", None)
            if used is not None:
                self._range_ends["values"] = [used.lo, used.hi]
            elif layer is not None:
                self._range_ends["values"] = [float(v) for v in layer.contrast_limits]
            else:
                self._range_ends["values"] = [0.0, 1.0]
        self._range_boxes(mode)
        self._range_changed()

    def _range_changed(self, *_):
        mode = RANGE_MODES[self.range_mode.currentIndex()]
        if mode != "auto":
            self._range_ends[mode] = [self.range_low.value(), self.range_high.value()]
        self._settings_changed()
        self._rerun()

    @property
    def value_range(self):
        """The value range as segment() takes it: None (auto), a pair of
        percentiles as ("p0.5", "p99.5") or a pair of numbers."""
        mode = RANGE_MODES[self.range_mode.currentIndex()]
        if mode == "auto":
            return None
        low, high = self.range_low.value(), self.range_high.value()
        if mode == "percentiles":
            return (f"p{low:g}", f"p{high:g}")
        return (low, high)

    def set_value_range(self, value_range):
        """Sets the range as a user would: None (auto), two percentiles as
        ("p0.5", "p99.5"), or two numbers."""
        if value_range is None:
            self.range_mode.setCurrentIndex(0)
            return
        # Each end as given; whether they make a range is the run's to say,
        # as it is of ends typed into the boxes.
        ends = [ranges.parse_bound(v) for v in value_range]
        kinds = {isinstance(v, ranges.Percentile) for v in ends}
        if len(kinds) != 1:
            raise ValueError("the widget's range is two percentiles or two values, not a mix")
        mode = "percentiles" if kinds == {True} else "values"
        self._range_ends[mode] = [float(v) for v in ends]
        self.range_mode.blockSignals(True)
        self.range_mode.setCurrentIndex(RANGE_MODES.index(mode))
        self.range_mode.blockSignals(False)
        self._range_boxes(mode)
        self._range_changed()

    def _current_settings(self):
        """What the kept Sessions depend on, as the controls say it."""
        return (
            id(_layers.unproxied(self.image_layer)) if self.image_layer is not None else None,
            self.channels.currentData(),
            self.levels_value,
            id(_layers.unproxied(self.mask_layer)) if self.mask_layer is not None else None,
            self.chosen_bands,
            self.value_range,
        )

    def _settings_changed(self, *_):
        """Lets the kept Sessions go when the image, its channels, levels,
        value range or mask change: they hold memory (docs/napari.md) for nothing."""
        settings = self._current_settings()
        if settings != self._settings:
            self._settings = settings
            self._release_sessions()

    def _release_sessions(self):
        """Lets the kept Sessions go, once the run going (which works on
        the layers as they were when it started) has ended."""
        self._coarse_shown = None
        if self.running:
            self._stale = True
        else:
            self._stale = False
            self._sessions.release()

    def _layer_data_changed(self, event=None):
        source = _layers.unproxied(getattr(event, "source", None))
        chosen = (self.image_layer, self.mask_layer)
        if any(layer is not None and _layers.unproxied(layer) is source for layer in chosen):
            self._release_sessions()

    @property
    def levels_value(self):
        """levels as segment() takes them: None, "dtype" or a number."""
        return [None, "dtype", int(self.levels_number.value())][self.levels.currentIndex()]

    def _layers_of(self, *kinds):
        return [layer for layer in self.viewer.layers if isinstance(layer, kinds)]

    def _refresh_layers(self, event=None):
        gone = getattr(event, "type", None) == "removed" and self._segmenting(event.value)
        for layer in self.viewer.layers:
            # Connecting twice is a no-op; napari holds the widget weakly.
            layer.events.name.connect(self._refresh_layers)
            layer.events.data.connect(self._layer_data_changed)
        image = self.image_layer
        mask = self.mask_layer
        images = self._layers_of(napari.layers.Image)
        self.image.blockSignals(True)
        self.image.clear()
        for layer in images:
            self.image.addItem(layer.name, layer)
        if image in images:
            self.image.setCurrentIndex(images.index(image))
        self.image.blockSignals(False)
        masks = self._layers_of(napari.layers.Labels, napari.layers.Image)
        self.mask.blockSignals(True)
        self.mask.clear()
        self.mask.addItem("none", None)
        for layer in masks:
            self.mask.addItem(layer.name, layer)
        self.mask.setCurrentIndex(masks.index(mask) + 1 if mask in masks else 0)
        self.mask.blockSignals(False)
        if self.image_layer is not image:
            self._image_chosen()
        self._settings_changed()
        if gone:
            # Its labels would lie over nothing.
            self.cancel(quiet=True)
            self.status.setText(f"{event.value.name} was removed: its run is cancelled")

    def _segmenting(self, layer):
        source = None if self._source is None else self._source()
        return self.running and source is not None and source is _layers.unproxied(layer)

    @property
    def image_layer(self):
        return self.image.currentData()

    @property
    def mask_layer(self):
        return self.mask.currentData()

    def choose(self, image=None, mask=None, channel_axis="auto"):
        """Picks layers (or layer names) as a user would in the combo boxes;
        mask=None chooses none."""
        if image is not None:
            self.image.setCurrentIndex(self.image.findText(getattr(image, "name", image)))
        self.mask.setCurrentIndex(
            0 if mask is None else self.mask.findText(getattr(mask, "name", mask))
        )
        if channel_axis != "auto":
            self.channels.setCurrentIndex(self.channels.findData(channel_axis))

    def _channels_chosen(self, index=None):
        """Fills the bands and colour rows for a multichannel layer, and
        shows them only then."""
        layer = self.image_layer
        axis = self.channels.currentData()
        multi = layer is not None and not layer.rgb and axis is not None
        names = _layers.band_names(layer, axis) if multi else []
        self.bands.blockSignals(True)
        self.bands.clear()
        for name in names:
            item = QListWidgetItem(name)
            item.setFlags(item.flags() | Qt.ItemFlag.ItemIsUserCheckable)
            item.setCheckState(Qt.CheckState.Checked)
            self.bands.addItem(item)
        self.bands.blockSignals(False)
        for k, box in enumerate(self.composite):
            box.clear()
            for i, name in enumerate(names):
                box.addItem(name, i)
            # The first three bands, the last ones of fewer.
            box.setCurrentIndex(min(k, len(names) - 1))
        self._form.setRowVisible(self.bands, multi and len(names) > 1)
        self._form.setRowVisible(self._band_rows[1], multi and len(names) >= 3)
        self._settings_changed()

    @property
    def chosen_bands(self):
        """The channels ticked for segmenting (None: all, or no channels)."""
        count = self.bands.count()
        ticked = tuple(
            i for i in range(count) if self.bands.item(i).checkState() == Qt.CheckState.Checked
        )
        return None if not count or len(ticked) == count else ticked

    def choose_bands(self, bands):
        """Ticks the channels to segment, as a user would."""
        for i in range(self.bands.count()):
            self.bands.item(i).setCheckState(
                Qt.CheckState.Checked if i in bands else Qt.CheckState.Unchecked
            )

    def show_composite(self, bands=None):
        """Shows three channels of the chosen multichannel layer as colour
        (the three chosen in the colour row, or `bands`), see
        _layers.show_composite."""
        layer = self.image_layer
        axis = self.channels.currentData()
        if layer is None or layer.rgb or axis is None:
            self.status.setText("choose a layer with channels first")
            return None
        if bands is None:
            bands = [box.currentData() for box in self.composite]
        try:
            return _layers.show_composite(self.viewer, layer, axis, bands)
        except ValueError as e:
            self.status.setText(str(e))
            return None

    def _image_chosen(self, index=None):
        layer = self.image_layer
        self.channels.blockSignals(True)
        self.channels.clear()
        self.status.setText("")
        if layer is not None and layer.rgb:
            self.channels.addItem("colour", -1)
            self.channels.setEnabled(False)
        elif layer is not None:
            self.channels.setEnabled(True)
            self.channels.addItem("none (grey)", None)
            for i, label in enumerate(layer.axis_labels):
                self.channels.addItem(f"axis {label}", i)
            guess = _layers.channel_axis_of(layer)
            self.channels.setCurrentIndex(0 if guess is None else guess + 1)
        self.channels.blockSignals(False)
        self._channels_chosen()

    def _outline(self, on=None):
        """Regions filled half transparent, or only their outlines, opaque."""
        if self._request is None:
            return
        layer = _layers.labels_layer(self.viewer, self._request)
        if layer is not None:
            _layers.outline(layer, self.outlines.isChecked())

    def _look(self, layer):
        """Gives a labels layer the widget has just made the look chosen
        (filled or outlines). A layer shown before keeps the look it has,
        the opacity you set included: setting it again on every result
        would undo that, and redraw the layer for nothing."""
        # napari hands a plugin its layers behind a new proxy each time.
        layer = _layers.unproxied(layer)
        if self._looked is None or self._looked() is not layer:
            self._looked = weakref.ref(layer)
            _layers.outline(layer, self.outlines.isChecked())

    # --- running ----------------------------------------------------------

    @property
    def running(self):
        """Whether a run is going."""
        return self._worker is not None

    @property
    def busy(self):
        """Whether a run is going or about to start (Q just changed), or the
        result is being saved."""
        return (
            self.running
            or self._debounce.isActive()
            or self._coarse_timer.isActive()
            or self._soon.isActive()
            or self._saving is not None
        )

    def start(self, coarse_only=False):
        """Segments the chosen layer with the current settings, cancelling a
        run in progress. coarse_only: only the preview, where there is one
        (the coarse result of a 2-D image, see _layers.coarse_factor, or the
        current slice of a large volume), as Q moves."""
        if not coarse_only:
            self._debounce.stop()
            self._soon.stop()
        self._coarse_timer.stop()
        layer = self.image_layer
        if layer is None:
            self.cancel(quiet=True)
            self.status.setText("no image layer")
            return
        self._settings_changed()
        levels = self.levels_value
        q = self.q
        try:
            request = _layers.prepare(
                layer,
                channel_axis=self.channels.currentData(),
                mask=self.mask_layer,
                bands=self.chosen_bands,
                value_range=self.value_range,
            )
            _layers.choose_time_point(request, layer, self.viewer.dims.point)
            plane = None
            if request.is_volume and request.voxels > _layers.PREVIEW_VOXELS:
                plane = _layers.current_plane(request, layer, self.viewer.dims.point)
        except ValueError as e:
            self.cancel(quiet=True)
            self.status.setText(str(e))
            return
        except Exception as e:  # a layer whose data fails to read: said, not raised into Qt
            self.cancel(quiet=True)
            self.status.setText(f"{layer.name}: {str(e) or type(e).__name__}")
            return
        regions = self.target
        min_size = self.min_size.value()
        coarse = 1
        if regions is not None:
            # Q is known only once the whole is searched: no preview.
            plane = None
        elif plane is None:
            coarse = _layers.coarse_factor(request, self._sessions.seconds(request, levels))
        shown = (q, request.time_point, plane, coarse, min_size)
        if coarse_only and ((plane is None and coarse == 1) or self._coarse_shown == shown):
            return
        if not coarse_only and self._coarse_shown == shown:
            # Shown already while Q moved.
            plane, coarse = None, 1
        self.cancel(quiet=True)
        self._run += 1
        run = self._run
        self._cancel = cancel = threading.Event()
        self._runs.add(cancel)
        self._request = request
        self._source = weakref.ref(_layers.unproxied(layer))
        self._plane = plane
        self._coarse = coarse

        relay = _Relay()
        relay.progressed.connect(self._show_progress)
        relay.yielded.connect(self._on_yielded)
        relay.returned.connect(self._on_returned)

        def report(stage, done, run=run):
            relay.progressed.emit(run, stage, done)

        work = _work(
            request,
            q,
            levels,
            plane,
            cancel,
            report,
            self._sessions,
            coarse,
            coarse_only,
            min_size,
            regions,
        )
        channels = _layers.channel_names(layer, request)
        self._worker = (run, q, channels, cancel)
        runs = self._runs

        def drive():
            try:
                while True:
                    value = next(work)
                    # The run goes on once the GUI thread has shown its
                    # preview: making a new labels layer is a tenth of a
                    # second of napari's Python, which would otherwise share
                    # the interpreter lock with this thread's own.
                    shown = threading.Event()
                    relay.yielded.emit(run, (value, shown))
                    shown.wait(HANDOVER_SECONDS)
            except StopIteration as end:
                relay.returned.emit(run, end.value)
            finally:
                runs.discard(cancel)

        self.cancel_button.setEnabled(True)
        if not coarse_only:
            self.progress.setValue(0)
            aim = f"for {regions_text(regions)}" if regions is not None else f"at Q = {q:g}"
            self.status.setText(
                f"segmenting {request.name} {aim}"
                + (f", slice {plane} first" if plane is not None else "")
            )
        _in_pool(drive)

    def _on_yielded(self, run, sent):
        value, shown = sent
        try:
            # A cancelled run's results are dropped.
            if (
                self._worker is not None
                and self._worker[0] == run
                and not self._worker[3].is_set()
            ):
                self._preview(run, self._worker[1], value)
        finally:
            shown.set()

    def _on_returned(self, run, value):
        if self._worker is not None and self._worker[0] == run and not self._worker[3].is_set():
            self._finished(run, self._worker[1], value, self._worker[2])

    def cancel(self, quiet=False):
        """Stops the run in progress, if any: its worker ends at its next
        progress report and its result is dropped."""
        if self._cancel is not None:
            self._cancel.set()
        if self._worker is not None and not quiet:
            self.status.setText("cancelled")
        # Whatever the stopped run still sends is dropped.
        self._run += 1
        if self._stale:
            self._stale = False
            self._sessions.release()
        self._worker = None
        self._cancel = None
        self._source = None
        self.cancel_button.setEnabled(False)
        self.progress.setValue(0)

    def _show_progress(self, run, stage, done):
        # Every repaint of the dock composes the whole window again (with
        # the canvas): a few a second are enough for a bar.
        now = time.monotonic()
        if now - self._progress_shown < PROGRESS_INTERVAL:
            return
        self._progress_shown = now
        if run == self._run and self._worker is not None:
            # The preview takes the first tenth of the bar.
            first = self._plane is not None or self._coarse > 1
            share = done if not first else (0.1 * done if stage == 0 else 0.1 + 0.9 * done)
            self.progress.setValue(round(share * PROGRESS_STEPS))

    def _preview(self, run, q, value):
        if run != self._run or self._worker is None:
            return
        _, plane, coarse, seg, labels = value
        request = self._request
        labels = _layers.series_labels(self.viewer, request, labels)
        layer = _layers.show_labels(self.viewer, request, labels, q=q, count=seg.count)
        self._look(layer)
        self._shown = (seg.count, seg.sizes)
        self._show_transparent()
        self._coarse_shown = (q, request.time_point, plane, coarse, self.min_size.value())
        what = f"slice {plane}" if plane is not None else f"every {coarse}th pixel"
        whole = "the whole volume" if plane is not None else "the full image"
        self.status.setText(
            f"{self._when()}{what}: {regions_text(seg.count)} at Q = {q:g}; {whole} follows"
            + (" when Q rests" if self._debounce.isActive() else "")
        )

    def _range_said(self, result, request):
        """ ", range 1,001 to 1,939 (p0.5 to p99.5), 39 pixels clipped": the
        range chosen as it was used, and what it clipped."""
        if request.value_range is None or result.value_range is None:
            return ""
        said = f", range {result.value_range.text()}"
        if result.clipped:
            what = "voxels" if request.is_volume else "pixels"
            said += f", {result.clipped:,} {what} clipped"
        return said

    def _where(self, layer):
        """Where the labels went, when not to the layer of the usual name."""
        name = _layers.labels_name(self._request)
        return "" if layer.name == name else f", in {layer.name} ({name} is not the widget's)"

    def _when(self):
        request = self._request
        return "" if request.time_axis is None else f"time point {request.time_point}: "

    def _finished(self, run, q, value, channels=None):
        if run != self._run:
            return
        kind, result = value[:2]
        self._worker = None
        self._cancel = None
        self._source = None
        self.cancel_button.setEnabled(False)
        if self._stale:
            self._stale = False
            self._sessions.release()
        if kind == "coarse":
            return
        if kind == "done":
            request = self._request
            labels = _layers.series_labels(self.viewer, request, value[2])
            layer = _layers.show_labels(
                self.viewer, request, labels, q=result.q, count=result.count
            )
            self._look(layer)
            self.progress.setValue(PROGRESS_STEPS)
            self.count = result.count
            # The means are not kept: as large as the image, and the table
            # and the labels do without them.
            self.result = Segmentation(
                result.labels,
                result.count,
                result.sizes,
                result.region_means,
                None,
                result.q,
                result.levels,
                value_range=result.value_range,
                clipped=result.clipped,
            )
            self._result_request = request
            self._result_channels = channels
            self._shown = (result.count, result.sizes)
            self._show_transparent()
            self.save_button.setEnabled(True)
            if self.levels.currentIndex() != 2:
                self.levels_number.blockSignals(True)
                self.levels_number.setValue(result.levels)
                self.levels_number.blockSignals(False)
            picked = ""
            if self.target is not None:
                self._show_q(result.q)
                picked = f" (picked for {regions_text(self.target)})"
            self.status.setText(
                f"{self._when()}{regions_text(result.count)} at Q = {result.q:g}{picked}, "
                f"{result.levels:,} levels"
                + self._range_said(result, request)
                + self._where(layer)
                + (f". {value[3][0].upper()}{value[3][1:]}" if value[3] else "")
            )
        elif kind == "error":
            self.progress.setValue(0)
            self.status.setText(f"{self._request.name}: {result}")
        else:
            self.progress.setValue(0)
            self.status.setText("cancelled")

    # --- what is shown and saved -------------------------------------------

    def _transparent_chosen(self, index):
        self.transparent_label.setEnabled(index == 2)
        self._show_transparent()

    @property
    def hidden(self):
        """The labels drawn transparent besides label 0, as chosen."""
        choice = self.transparent.currentIndex()
        if choice == 1 and self._shown is not None and self._shown[0]:
            return (int(np.argmax(self._shown[1])) + 1,)
        if choice == 2:
            return (self.transparent_label.value(),)
        return ()

    def _show_transparent(self):
        if self._request is None or self._shown is None:
            return
        layer = _layers.labels_layer(self.viewer, self._request)
        if layer is not None:
            _layers.transparent(layer, self._shown[0], self.hidden)

    def _save_clicked(self):
        if self.result is None:
            return
        request = self._result_request
        path, _ = QFileDialog.getSaveFileName(
            self,
            "Save the labels (the region table goes beside them, as CSV)",
            f"{request.name}.labels.ome.tif",
            "Label images (" + " ".join(f"*{s}" for s in formats.label_suffixes()) + ")",
        )
        if path:
            self.save(path)

    def save(self, path):
        """Writes the last full result's labels to `path` (a label format:
        OME-TIFF, TIFF, NIfTI, zarr, PNG, .npy) with the image's pixel size
        (its layer's scale and units) and what the file it was read from
        says, and its region table to the CSV beside it (the same name
        ending in .csv), in a worker thread; the status line says when both
        are written, or why not."""
        if self.result is None:
            self.status.setText("nothing to save yet: segment first")
            return None
        request, result, channels = self._result_request, self.result, self._result_channels
        relay = _Relay()
        relay.saved.connect(self._saved)
        self._saving = path
        self.status.setText(f"saving {os.path.basename(path)} …")
        _in_pool(lambda: relay.saved.emit(_save(path, request, result, channels)))

    def _saved(self, value):
        self._saving = None
        kind, text = value
        self.status.setText(text)
