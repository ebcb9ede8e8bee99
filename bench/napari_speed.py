"""How fast napari's widget answers a new Q, as a user sees it.

usage: bash scripts/bench --napari [--runs N] [--quick]

For each image, in a real viewer (under xvfb-run when there is no display)
with the widget docked: Q is typed into the Q box, or the slider is moved
one step and left there (the widget's own settling delay counts), and the
time is taken to the first visible update
(the first frame drawn after the labels layer changed: a coarse result, a
volume's slice) and to the full result drawn, min / median / max over the
runs, with the longest the event loop went without running a 10 ms timer
in the meantime (its stall). The widget's first run of each image, as it
opens (which sorts the pairs and makes the labels layer), is timed on its
own, from the widget docked. The full result is checked against segment().
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

# Targets on an idle two-core machine (seconds): first visible update, full.
TARGETS = {
    "grey": (0.25, 0.5),
    "colour": (None, 1.0),
    "6-band": (None, 1.0),
    "volume": (0.3, None),
}
TICK_MS = 10


def images(quick):
    """(name, data, add_image options, what segment() takes besides Q)."""
    from function import colour_photo, grey_photo

    side = 512 if quick else 2048
    grey = (grey_photo(side).astype(np.uint16) * 16) + np.uint16(7)
    colour = colour_photo(side)
    # Six bands on a first axis "c", as the reader gives them: the colour
    # photograph's three, their grey, and two differences, in 12 bits.
    wide = colour.astype(np.int32) * 16
    bands = np.stack(
        [
            wide[..., 0],
            wide[..., 1],
            wide[..., 2],
            wide.mean(axis=-1).astype(np.int32),
            np.abs(wide[..., 0] - wide[..., 1]),
            np.abs(wide[..., 1] - wide[..., 2]),
        ]
    ).astype(np.uint16)
    from images import smooth_volume

    volume = smooth_volume(64 if quick else 256, np.random.default_rng(256))
    return [
        ("grey", grey, {}, {}),
        ("colour", colour, {"rgb": True}, {"channel_axis": -1}),
        ("6-band", bands, {"axis_labels": ("c", "y", "x")}, {"channel_axis": 0}),
        ("volume", volume, {}, {}),
    ]


class Clock:
    """The event loop's ticks, the labels layer's changes and the frames
    drawn, with their times."""

    def __init__(self, viewer):
        from qtpy.QtCore import QTimer

        self.ticks, self.changes, self.frames = [], [], []
        self.timer = QTimer()
        self.timer.setInterval(TICK_MS)
        self.timer.timeout.connect(lambda: self.ticks.append(time.perf_counter()))
        self.timer.start()
        canvas = viewer.window._qt_viewer.canvas._scene_canvas
        canvas.events.draw.connect(lambda event: self.frames.append(time.perf_counter()))
        viewer.layers.events.inserted.connect(self._inserted)

    def _inserted(self, event):
        self.changes.append(time.perf_counter())
        # A layer written over is only refreshed: its slice is set anew.
        event.value.events.set_data.connect(lambda _: self.changes.append(time.perf_counter()))

    def clear(self):
        self.ticks.clear()
        self.changes.clear()
        self.frames.clear()

    def drawn_after(self, moment):
        return next((t for t in self.frames if t > moment), None)

    def stall(self, start, end):
        ticks = [start] + [t for t in self.ticks if start < t < end] + [end]
        return max(b - a for a, b in zip(ticks, ticks[1:]))


def wait(app, done, timeout):
    """Runs the event loop until done() or timeout seconds."""
    from qtpy.QtCore import QEventLoop, QTimer

    loop = QEventLoop()
    poll = QTimer()
    poll.setInterval(2)
    poll.timeout.connect(lambda: done() and loop.quit())
    poll.start()
    QTimer.singleShot(int(timeout * 1000), loop.quit)
    loop.exec()
    poll.stop()


def spread(values):
    if not values:
        return "n/a"
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}"


def measure(app, viewer, widget, clock, q, how):
    """(first visible update, full result drawn, longest stall) of one new Q,
    in seconds from the Q box's change: typed, or the slider moved to its
    step `q` (a position)."""
    clock.clear()
    start = time.perf_counter()
    if how == "typed":
        widget.q_box.setValue(q)
    else:
        widget.q_slider.setValue(q)
    return settle(app, widget, clock, start, f"Q = {widget.q} ({how})")


def settle(app, widget, clock, start, what="the widget's first run"):
    """(first visible update, full result drawn, longest stall), in seconds
    from `start`, once the widget's run has ended and its result is drawn."""

    def finished():
        if widget.busy or not clock.changes:
            return False
        return clock.drawn_after(clock.changes[-1]) is not None

    wait(app, finished, 120)
    end = time.perf_counter()
    if not clock.changes:
        raise RuntimeError(f"no result of {what}: {widget.status.text()}")
    first = clock.drawn_after(clock.changes[0])
    full = clock.drawn_after(clock.changes[-1])
    return first - start, full - start, clock.stall(start, full or end)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="small images, for a smoke test")
    args = parser.parse_args(argv)
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        if shutil.which("xvfb-run") is None:
            print("the napari benchmark needs a display, or xvfb-run", file=sys.stderr)
            return 2
        return subprocess.run(
            ["xvfb-run", "-a", "-s", "-screen 0 1400x1000x24", sys.executable, __file__]
            + (argv if argv is not None else sys.argv[1:])
        ).returncode

    import napari
    from qtpy.QtWidgets import QApplication

    from vek_srm_tools import segment

    print(
        f"load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}"
        f" ({os.cpu_count()} cores); {args.runs} runs a case\n"
    )
    print(
        "Seconds from the Q box's change (typed, or the slider moved a step, its settling delay"
        " included), min / median / max; the longest stall of the event loop in a run (a 10 ms"
        " timer's longest gap); the widget's opening run from the widget docked.\n"
    )
    print(
        "| image | widget opened: full s (stall ms) | Q | first visible s | full s"
        " | longest stall ms | targets (idle): first / full |"
    )
    print("|---|---|---|---|---|---|---|")
    failures = 0
    rng = np.random.default_rng(4)
    for name, data, options, given in images(args.quick):
        viewer = napari.Viewer(show=True)
        app = QApplication.instance()
        viewer.window.resize(1400, 1000)
        viewer.add_image(data, name=name, **options)
        clock = Clock(viewer)
        wait(app, lambda: False, 0.5)
        # The widget opened segments the image at once: its first run sorts
        # the pairs, and its result makes the labels layer. The runs after
        # it use both.
        _, widget = viewer.window.add_plugin_dock_widget("vek-srm", "Statistical Region Merging")
        # From the widget docked: its run starts on the next pass of the loop.
        clock.clear()
        opened = settle(app, widget, clock, time.perf_counter())
        target = TARGETS[name]
        said = " / ".join("-" if t is None else f"{t:g}" for t in target)
        opening = f"{opened[1]:.3f} ({opened[2] * 1000:.0f})"
        for how in ("typed", "slider"):
            firsts, fulls, stalls = [], [], []
            for _ in range(args.runs):
                if how == "typed":
                    q = float(np.round(2 ** rng.uniform(3.5, 7.5), 3))
                else:
                    q = int(widget.q_slider.value() + rng.choice([-1, 1]) * rng.integers(1, 4))
                first, full, stall = measure(app, viewer, widget, clock, q, how)
                firsts.append(first)
                fulls.append(full)
                stalls.append(stall)
            labels = np.asarray(viewer.layers[f"{name} regions"].data)
            if not np.array_equal(labels, segment(data, widget.q, **given).labels):
                print(f"MISMATCH: {name} at Q = {widget.q} ({how})", file=sys.stderr)
                failures += 1
            print(
                f"| {name} {data.shape} | {opening} | {how} | {spread(firsts)} | {spread(fulls)}"
                f" | {max(stalls) * 1000:.0f} | {said} |",
                flush=True,
            )
            opening = ""
        viewer.close()
    print(f"\nload average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
