"""Ctrl-C during a long segmentation: the call itself raises
KeyboardInterrupt, and what comes after it works normally.

Each case runs in a child process that segments a large random image, so
that it lasts several seconds, and gets SIGINT about half a second after it
starts. A call that ignored the signal would still end in a
KeyboardInterrupt, raised by the interpreter as soon as the call returns; the
child tells the two apart with a profile hook, which sees a C call end in an
exception only when the call itself raised it. (A Python wrapper that waited
in a loop of pure bytecode, with no C call to raise, would look like the
second kind; waiting on a lock, an event, sleep() or a join() is fine.)
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

CHILD = """
import signal, sys
import numpy as np
sys.path.insert(0, {tests!r})
import reference

state = {{"sigint": False, "raised_by_call": False}}

def on_sigint(signum, frame):
    state["sigint"] = True
    raise KeyboardInterrupt

def watch(frame, event, arg):
    # The handler runs inside the call only if the call looks at signals;
    # otherwise it runs once the call has returned, before any C call of
    # ours could end in an exception.
    if event == "c_exception" and state["sigint"]:
        state["raised_by_call"] = True

# Set explicitly: a child started with SIGINT ignored would never see it.
signal.signal(signal.SIGINT, on_sigint)
rng = np.random.default_rng(1)
{setup}
print("starting", flush=True)
sys.setprofile(watch)
try:
    {call}
except KeyboardInterrupt as e:
    sys.setprofile(None)
    # The function is Python around the engine: a signal taken between two
    # of its steps is raised in one of its frames, still within the call.
    frames = []
    tb = e.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    inside = state["raised_by_call"] or any("vek_srm_tools" in f for f in frames)
    print("interrupted", "in the call" if inside else "after the call returned", flush=True)
else:
    sys.setprofile(None)
    print("completed", flush=True)
    sys.exit(0)
{after}
print("usable", flush=True)
"""

# A class object keeps working: a fresh one gives the reference's result, and
# the same object, segmenting again the array it uses in place, now holding
# a checkerboard of 0 and the top value (no two neighbours ever merge), gives
# the checkerboard back. Anything left over from the cut-short run would show.
CLASS_CASE = (
    """
import vek_srm
cls = vek_srm.{name}
big = rng.integers(0, 65535, {shape}, dtype=np.uint16, endpoint=True)
s = cls(big, 32.0)
""",
    "s.segment()",
    """
small = rng.integers(0, 65535, {small}, dtype=np.uint16, endpoint=True)
fresh = cls(small, 32.0)
fresh.segment()
assert (fresh.get_result() == reference.segment(small, 32.0)).all(), "fresh object"
big[...] = 0
for corner in np.ndindex(*(2,) * big.ndim):
    if sum(corner) % 2:
        big[tuple(slice(c, None, 2) for c in corner)] = 65535
s.segment()
assert (s.get_result() == big).all(), "the interrupted object, segmenting again"
""",
)

FUNCTION_CASE = (
    """
import vek_srm_tools
big = rng.integers(0, 65535, {shape}, dtype=np.uint16, endpoint=True)
""",
    "vek_srm_tools.segment(big, 32.0, channel_axis={axis})",
    """
small = rng.integers(0, 65535, {small}, dtype=np.uint16, endpoint=True)
seg = vek_srm_tools.segment(small, 32.0, channel_axis={axis})
want = reference.segment_channels(small, 32.0, {axis})
got = (seg.labels, seg.count, seg.sizes, seg.region_means, seg.means)
for name, g, w in zip(("labels", "count", "sizes", "region_means", "means"), got, want):
    assert np.array_equal(g, w), name
""",
)

# (case, template, fields). About 32 million values (a few seconds of work
# on an idle machine, far more than the half second before SIGINT; the
# colour image is three channels of 16 million pixels, since a 15-core
# machine finished 9 million within the second once given) and at most
# about 1.5 GB in the child.
CASES = [
    ("SRM2D_u16", CLASS_CASE, dict(name="SRM2D_u16", shape=(5600, 5600), small=(12, 13))),
    ("SRM3D_u16", CLASS_CASE, dict(name="SRM3D_u16", shape=(32, 1000, 1000), small=(3, 5, 6))),
    ("function 2-D", FUNCTION_CASE, dict(shape=(5600, 5600), axis=None, small=(12, 13))),
    ("function 3-D", FUNCTION_CASE, dict(shape=(32, 1000, 1000), axis=None, small=(3, 5, 6))),
    ("function colour", FUNCTION_CASE, dict(shape=(4000, 4000, 3), axis=-1, small=(9, 10, 3))),
]


@pytest.mark.parametrize("template, fields", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_sigint_interrupts_a_long_call_and_later_calls_work(template, fields):
    setup, call, after = (textwrap.dedent(part).strip().format(**fields) for part in template)
    code = CHILD.format(tests=TESTS, setup=setup, call=call, after=after)
    child = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        line = child.stdout.readline()
        if line != "starting\n":
            child.kill()
            out, err = child.communicate()
            pytest.fail(f"the child did not start: {line + out!r}\n{err}")
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        # A guard against a hung child, not a measure of speed.
        out, err = child.communicate(timeout=900)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.splitlines() == ["interrupted in the call", "usable"], f"output {out!r}\n{err}"
    assert err == "" and child.returncode == 0, f"exit {child.returncode}\n{err}"
