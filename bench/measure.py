"""Timing, page faults and memory of one call."""

import pathlib
import resource
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np

BUILD = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench"


def ours(cls, image, q):
    s = cls(image, q)
    s.segment()
    return s.get_result()


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


@dataclass
class Spread:
    """Seconds of several runs, and the median page faults of one."""

    times: list
    faults: float

    @property
    def min(self):
        return min(self.times)

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def max(self):
        return max(self.times)

    def cell(self):
        return f"{self.min:.3f} / {self.median:.3f} / {self.max:.3f}"


def timed(fn):
    """(seconds, page faults, result) of one call."""
    faults = minor_faults()
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    return seconds, minor_faults() - faults, result


def interleaved(fns, runs, check):
    """Runs every function once per round, in turn, so that a slow spell of a
    shared machine falls on all of them alike, each round starting one
    further along. check(index, result) sees every
    result. Returns one Spread per function."""
    times = [[] for _ in fns]
    faults = [[] for _ in fns]
    for round_ in range(runs):
        # Each round starts with the next function: what one call leaves
        # behind (memory just freed, caches) then favours none of them.
        start = round_ % len(fns)
        for i in list(range(start, len(fns))) + list(range(start)):
            fn = fns[i]
            seconds, f, result = timed(fn)
            check(i, result)
            del result
            times[i].append(seconds)
            faults[i].append(f)
    return [Spread(t, statistics.median(f)) for t, f in zip(times, faults)]


def spread(fn, runs):
    """A Spread of one function, and its last result."""
    last = []

    def keep(_, result):
        last[:] = [result]

    [s] = interleaved([fn], runs, keep)
    return s, last[0]


MEMORY_PROBE = """
import sys, numpy as np
sys.path.insert(0, {build!r})
image = np.load({path!r})
image.sum()
{setup}
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
open('/proc/self/clear_refs', 'w').write('5')  # restart the peak count here
before = status('VmRSS:')
{call}
print(status('VmHWM:') - before)
"""


def added_bytes_per_pixel(image, call, setup="", pixels=None):
    """Peak resident memory the call adds, per pixel, in a fresh process;
    setup runs before the count starts (imports, say). pixels: image.size
    unless given (a colour image's pixels hold several values)."""
    path = BUILD / "probe.npy"
    np.save(path, image)
    code = MEMORY_PROBE.format(build=str(BUILD), path=str(path), call=call, setup=setup)
    try:
        out = subprocess.run(
            [sys.executable, "-c", code], check=True, capture_output=True, text=True
        ).stdout
    finally:
        path.unlink()
    return float(out) / (pixels or image.size)
