"""Threads, memory exhaustion, leaks and adversarial images."""

import gc
import os
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

import vek_srm
from helpers import chain_row, run, run_threads

SANITIZED = bool(os.environ.get("VEK_SRM_SANITIZED"))


def images(count, shape, seed):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 12, shape).astype(np.uint16) * 1000 for _ in range(count)]


# ------------------------------------------------------------------ threads


def test_threads_with_their_own_objects_match_sequential_results():
    inputs = images(8, (60, 70), seed=1)
    expected = [run(vek_srm.SRM2D_u16, img, 8.0) for img in inputs]
    got = [None] * 8

    def work(i):
        for _ in range(5):
            got[i] = run(vek_srm.SRM2D_u16, inputs[i], 8.0)

    run_threads(work)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


def test_threads_sharing_one_object_only_see_complete_results():
    img = images(1, (80, 90), seed=2)[0]
    expected = run(vek_srm.SRM2D_u16, img, 8.0)
    shared = vek_srm.SRM2D_u16(img, 8.0)
    shared.segment()

    def work(i):
        for _ in range(20):
            if i % 2:
                shared.segment()
            np.testing.assert_array_equal(shared.get_result(), expected)

    run_threads(work)


def test_threads_without_the_gil():
    """The same two checks on a free-threaded interpreter with its GIL off."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        pytest.skip("this interpreter is not a free-threaded build")
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_reliability as t
        assert not sys._is_gil_enabled()
        t.test_threads_with_their_own_objects_match_sequential_results()
        t.test_threads_sharing_one_object_only_see_complete_results()
    """)
    env = dict(os.environ, PYTHON_GIL="0")
    subprocess.run([sys.executable, "-c", code], check=True, env=env, timeout=600)


# ------------------------------------------------------------------ memory

OUT_OF_MEMORY = """
import resource, numpy as np, vek_srm

def address_space():
    for line in open('/proc/self/status'):
        if line.startswith('VmSize:'):
            return int(line.split()[1]) * 1024

def limited(extra, call):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, hard))
    try:
        call()
    except MemoryError:
        return True
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return False

img = np.random.default_rng(3).integers(0, 6, (2000, 1500), dtype=np.uint8)
# Construction needs 12 bytes per pixel (36 MB): give it 8 MB.
assert limited(8 << 20, lambda: vek_srm.SRM2D_u8(img, 8.0))
s = vek_srm.SRM2D_u8(img, 8.0)
# Segmenting needs the pair order besides (about 6 MB packed here): give it 2 MB.
assert limited(2 << 20, s.segment)
# The same object, given memory again, segments as a fresh one does.
s.segment()
fresh = vek_srm.SRM2D_u8(img, 8.0)
fresh.segment()
assert (s.get_result() == fresh.get_result()).all()
# Failed calls leave nothing behind.
base = address_space()
for _ in range(20):
    limited(2 << 20, s.segment)
    limited(4 << 20, lambda: vek_srm.SRM2D_u8(img, 8.0))
assert address_space() - base < (16 << 20), address_space() - base
print("ok")
"""


@pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer reserves more address space than any limit"
)
def test_out_of_memory_raises_memory_error_and_recovers():
    done = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def resident():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024


def cycle(img, floats, bad):
    s = vek_srm.SRM3D_u8(img, 16.0)
    s.segment()
    s.get_result()
    del s
    vek_srm.SRM2D_u16(floats, 4.0).segment()  # converted input
    for args in bad:
        try:
            vek_srm.SRM2D_u8(*args)
        except TypeError, IndexError, RuntimeError:
            pass


@pytest.mark.skipif(SANITIZED, reason="the sanitizers hold freed memory in quarantine")
def test_construct_segment_delete_cycles_do_not_leak(capfd):
    img = np.random.default_rng(4).integers(0, 8, (3, 9, 10), dtype=np.uint8)
    floats = np.random.default_rng(5).random((9, 11)) * 100
    bad = [
        (np.zeros(5, np.uint8), 1.0),
        (np.zeros((2, 2, 2), np.uint8), 1.0),
        (np.zeros((2, 2), np.uint8), "Q"),
        ([[1, 2], [3]], 1.0),
        (np.broadcast_to(np.uint8(0), (30000, 30000)), 1.0),
    ]
    counts = [sys.getrefcount(x) for x in (img, floats)]
    for _ in range(1000):  # let allocators reach their steady state
        cycle(img, floats, bad)
    gc.collect()
    before = resident()
    for _ in range(20000):
        cycle(img, floats, bad)
    gc.collect()
    grown = resident() - before
    capfd.readouterr()  # the rejected images' standard-error lines
    assert grown < 4 << 20, f"resident memory grew by {grown} bytes"
    assert [sys.getrefcount(x) for x in (img, floats)] == counts


# ------------------------------------------------------------------ adversarial

ADVERSARIAL = {
    "chain rows u16": lambda: (
        vek_srm.SRM2D_u16,
        np.tile(chain_row(65536, 65535), (16, 1)).astype(np.uint16),
    ),
    "chain row u32": lambda: (
        vek_srm.SRM2D_u32,
        chain_row(2**22, 2**32 - 1).astype(np.uint32)[np.newaxis],
    ),
    "checkerboard u8": lambda: (
        vek_srm.SRM2D_u8,
        (np.indices((1024, 1024)).sum(axis=0) % 2 * 255).astype(np.uint8),
    ),
    "checkerboard u32 volume": lambda: (
        vek_srm.SRM3D_u32,
        (np.indices((64, 64, 64)).sum(axis=0) % 2 * (2**32 - 1)).astype(np.uint32),
    ),
    "all distinct u32": lambda: (
        vek_srm.SRM2D_u32,
        np.random.default_rng(6).permutation(2**20).astype(np.uint32).reshape(1024, 1024) * 4095,
    ),
    "row of 10 million": lambda: (
        vek_srm.SRM2D_u8,
        np.random.default_rng(7).integers(0, 256, (1, 10**7), np.uint8),
    ),
    "column of 10 million": lambda: (
        vek_srm.SRM2D_u8,
        np.random.default_rng(8).integers(0, 256, (10**7, 1), np.uint8),
    ),
}


@pytest.mark.parametrize("name", ADVERSARIAL)
@pytest.mark.parametrize("q", [0.0, 32.0])
def test_adversarial_images_segment(name, q):
    """They finish (the benchmark shows in linear time) with sound results:
    Q = 0 merges everything into one region of the image's mean."""
    if SANITIZED and "10 million" in name:
        pytest.skip("too slow under the sanitizers")
    cls, img = ADVERSARIAL[name]()
    out = run(cls, img, q)
    assert out.shape == img.shape and out.dtype == img.dtype
    assert img.min() <= out.min() and out.max() <= img.max()
    if q == 0.0:
        assert len(np.unique(out)) == 1
        assert abs(float(out.flat[0]) - img.mean(dtype=np.float64)) <= 1 + 1e-9 * img.max()
