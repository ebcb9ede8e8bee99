"""Users' files: no output replaces an input, nothing is left half-written,
Ctrl-C stops cleanly."""

import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from helpers import COMMAND, vek_srm_cli
from vek_srm_tools import read_image, segment_array, write_image
from vek_srm_tools.formats import atomic

pytest.importorskip("tifffile")
pytest.importorskip("PIL")


def image(seed=0, shape=(30, 40)):
    return np.random.default_rng(seed).integers(0, 60000, shape).astype(np.uint16)


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(folder).iterdir())}


@pytest.fixture
def inputs(tmp_path):
    # A folder inside tmp_path, so that what a test puts beside it (a link
    # to it) goes with tmp_path too.
    folder = tmp_path / "in"
    folder.mkdir()
    write_image(folder / "a.tif", image())
    write_image(folder / "b.png", image(1))
    return folder


@pytest.mark.parametrize(
    "case",
    [
        "same path",
        "other spelling",
        "hard link",
        "symlink",
        "compare is input",
        "compare is output",
        "folder into itself",
        "folder via symlink",
    ],
)
def test_an_output_that_is_an_input_is_refused_before_work(inputs, case):
    a = inputs / "a.tif"
    if case == "hard link":
        os.link(a, inputs / "link.tif")
    if case.startswith("symlink") or case == "folder via symlink":
        (inputs / "link.tif").symlink_to(a)
        (inputs.parent / f"{inputs.name}-link").symlink_to(inputs)
    args = {
        "same path": [a, a],
        "other spelling": [a, inputs / "." / ".." / inputs.name / "a.tif"],
        "hard link": [a, inputs / "link.tif"],
        "symlink": [inputs / "link.tif", a],
        "compare is input": [a, inputs / "out.tif", "--compare", a],
        "compare is output": [a, inputs / "out.png", "--compare", inputs / "out.png"],
        "folder into itself": [inputs, inputs],
        "folder via symlink": [inputs, inputs.parent / f"{inputs.name}-link"],
    }[case]
    before = snapshot(inputs)
    done = vek_srm_cli("segment", *args)
    assert done.returncode == 2, (case, done.stderr)
    assert "would" in done.stderr or "input folder" in done.stderr, (case, done.stderr)
    assert "Traceback" not in done.stderr, case
    assert snapshot(inputs) == before, case


def test_an_existing_output_that_is_not_an_input_is_replaced(inputs):
    (inputs / "out.tif").write_bytes(b"old")
    done = vek_srm_cli("segment", inputs / "a.tif", inputs / "out.tif")
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(read_image(inputs / "out.tif"), segment_array(image()))


def test_atomic_write_keeps_the_old_file_on_failure_and_gives_a_new_one_the_umask_mode(tmp_path):
    target = tmp_path / "t.bin"
    target.write_bytes(b"original")
    with pytest.raises(RuntimeError):
        with atomic.atomic_write(target) as f:
            f.write(b"partial")
            raise RuntimeError("stop")
    assert target.read_bytes() == b"original"
    assert os.listdir(tmp_path) == ["t.bin"]
    old = os.umask(0o027)
    try:
        with atomic.atomic_write(tmp_path / "new.bin") as f:
            f.write(b"x")
    finally:
        os.umask(old)
    assert (tmp_path / "new.bin").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("case", ["input replaced", "separate output"])
def test_a_full_disk_leaves_no_partial_file_and_names_it(tmp_path, case):
    big = image(2, (400, 500))
    write_image(tmp_path / "x.tif", big)
    original = (tmp_path / "x.tif").read_bytes()
    out = tmp_path / "out.tif"
    out.write_bytes(b"previous result")
    # 50 blocks of 512 bytes: room for the small files, not for the result.
    # The library call shows the writer alone, since the command refuses to
    # replace its input before writing anything.
    target = tmp_path / "x.tif" if case == "input replaced" else out
    code = (
        f"import numpy as np; from vek_srm_tools import write_image; "
        f"write_image({str(target)!r}, np.load({str(tmp_path / 'r.npy')!r}))"
    )
    np.save(tmp_path / "r.npy", big)
    done = subprocess.run(
        ["bash", "-c", 'ulimit -f 50; exec "$0" -c "$1"', sys.executable, code],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode != 0, case
    assert str(target) in done.stderr, (case, done.stderr[-500:])
    assert (tmp_path / "x.tif").read_bytes() == original, case
    assert out.read_bytes() == b"previous result", case
    assert sorted(os.listdir(tmp_path)) == ["out.tif", "r.npy", "x.tif"], case


def test_a_full_disk_in_the_command_is_one_line_naming_the_file(tmp_path):
    write_image(tmp_path / "x.tif", image(2, (400, 500)))
    done = subprocess.run(
        [
            "bash",
            "-c",
            'ulimit -f 300; exec "$@"',
            "-",
            str(COMMAND),
            "segment",
            str(tmp_path / "x.tif"),
            str(tmp_path / "y.npy"),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 1, done.stderr
    assert done.stderr.strip().splitlines() == [done.stderr.strip()]
    assert str(tmp_path / "y.npy") in done.stderr, done.stderr
    assert sorted(os.listdir(tmp_path)) == ["x.tif"]


def test_ctrl_c_in_a_folder_batch_stops_cleanly(tmp_path):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    rng = np.random.default_rng(3)
    for i in range(8):
        np.save(src / f"im{i}.npy", rng.integers(0, 65535, (2000, 2000), dtype=np.uint16))
    before = snapshot(src)
    run = subprocess.Popen(
        [str(COMMAND), "segment", str(src), str(dst), "--jobs", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # Wait until the first result is in place, so the run is under way.
    for _ in range(600):
        if any(p.name.endswith(".npy") for p in dst.glob("*")) or run.poll() is not None:
            break
        time.sleep(0.1)
    run.send_signal(signal.SIGINT)
    stdout, stderr = run.communicate(timeout=60)
    assert run.returncode == 130, stderr
    # Besides the progress lines (standard error is not a terminal here), one
    # line says what happened.
    lines = [line for line in stderr.strip().splitlines() if not line.endswith("/8 done")]
    assert len(lines) == 1 and "interrupted" in lines[0] and "of 8 images done" in lines[0], stderr
    assert snapshot(src) == before
    for out in dst.iterdir():
        assert not out.name.startswith("."), f"stray temporary {out.name}"
        assert np.load(out).shape == (2000, 2000), out.name
    assert len(list(dst.iterdir())) < 8
