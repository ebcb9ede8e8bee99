"""Progress on the terminal: a bar for one long segmentation, a count for
a folder."""

import sys
import time

# A single image shows a progress bar once it has taken this long.
PROGRESS_DELAY = 2.0


class Bar:
    """A progress bar for one long segmentation: on a terminal only, and
    only once the work has taken PROGRESS_DELAY seconds, so quick runs and
    logs stay quiet. Called with the share of the work done."""

    WIDTH = 30

    def __init__(self, stream=None):
        self.stream = stream or sys.stderr
        self.start = time.monotonic()
        self.shown = False
        self.fraction = 0.0

    def __call__(self, fraction):
        # Never backwards, whatever the caller reports.
        self.fraction = fraction = max(self.fraction, min(max(fraction, 0.0), 1.0))
        if not self.shown and time.monotonic() - self.start < PROGRESS_DELAY:
            return
        self.shown = True
        filled = int(self.WIDTH * fraction)
        print(
            f"\r[{'#' * filled}{'-' * (self.WIDTH - filled)}] {fraction:4.0%}",
            end="",
            file=self.stream,
            flush=True,
        )

    def close(self):
        # Wipe the bar, so that what follows starts on a clean line.
        if self.shown:
            print("\r" + " " * (self.WIDTH + 8) + "\r", end="", file=self.stream, flush=True)


class Progress:
    """A bar redrawn in place on a terminal; plain lines elsewhere (logs)."""

    def __init__(self, total, stream=None):
        self.total, self.stream = total, stream or sys.stderr
        self.tty = self.stream.isatty()

    def show(self, done, failed):
        note = f", {failed} failed" if failed else ""
        if self.tty:
            width = 30
            filled = width * done // self.total if self.total else width
            bar = "#" * filled + "-" * (width - filled)
            print(f"\r[{bar}] {done}/{self.total}{note}", end="", file=self.stream, flush=True)
        elif done:
            print(f"{done}/{self.total} done{note}", file=self.stream, flush=True)

    def end(self):
        if self.tty:
            print(file=self.stream)
