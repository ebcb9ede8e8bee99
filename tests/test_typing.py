"""The installed type stubs: mypy --strict accepts correct use and rejects wrong use."""

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

GOOD = """
    import numpy as np
    from numpy.typing import NDArray
    import vek_srm

    volume = vek_srm.SRM3D_u16(np.zeros((2, 3, 4), np.uint16), Q=32.0)
    volume.segment()
    out16: NDArray[np.uint16] = volume.get_result()
    flat = vek_srm.SRM2D_u8([[1, 2], [3, 4]], 8)
    out8: NDArray[np.uint8] = flat.get_result()

    from vek_srm_tools import _core

    engine = _core.Engine(np.zeros((2, 3, 1), np.uint8), 256, None, 6)
    count: int = engine.merge(32.0, lambda done: None, keep_order=False)
    labels, regions, sizes, region_means, means = engine.result(2, 0, None, None)
    first: NDArray[np.int32] = labels
    engine.release()
    most: int = _core.max_channels * _core.max_pixels
"""

BAD = """
    import numpy as np
    from numpy.typing import NDArray
    import vek_srm

    s = vek_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), 1.0)
    wrong: NDArray[np.uint32] = s.get_result()
    s.segment(3)
    vek_srm.SRM3D_u32(Q=1.0)
    vek_srm.SRM2D_u16(np.zeros((2, 2)), "32")

    from vek_srm_tools import _core

    engine = _core.Engine(np.zeros((2, 3, 1), np.uint8))
    engine.merge("32")
    count: str = engine.merge(32.0)
    engine.result(values=[0.5])
"""


def mypy(tmp_path, code):
    (tmp_path / "sample.py").write_text(textwrap.dedent(code))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "sample.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )


def test_correct_use_passes(tmp_path):
    done = mypy(tmp_path, GOOD)
    assert done.returncode == 0, done.stdout


def test_wrong_use_is_rejected(tmp_path):
    done = mypy(tmp_path, BAD)
    assert done.returncode == 1
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == [7, 8, 9, 10, 14, 15, 16, 17], (
        done.stdout
    )
