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

from helpers import COMMAND, vek_srm_cli, with_default_signals
from vek_srm_tools import read_image, segment, segment_array, write_image
from vek_srm_tools.formats import atomic

pytest.importorskip("tifffile")
pytest.importorskip("PIL")


def image(seed=0, shape=(30, 40)):
    return np.random.default_rng(seed).integers(0, 60000, shape).astype(np.uint16)


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(folder).iterdir())}


def tree(folder):
    """Every file and link under `folder`, with what it holds."""
    folder = pathlib.Path(folder)
    return {
        str(p.relative_to(folder)): os.readlink(p) if p.is_symlink() else p.read_bytes()
        for p in sorted(folder.rglob("*"))
        if p.is_symlink() or p.is_file()
    }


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


@pytest.fixture
def stores(tmp_path):
    """outer.zarr, a group holding the array raw (one image, as is raw
    alone); the store r.zarr; a.tif and m.tif; the folder in/ and out/,
    where out/a.tif is a mask."""
    zarr = pytest.importorskip("zarr")
    group = zarr.open_group(str(tmp_path / "outer.zarr"), mode="w", zarr_format=2)
    group.create_array("raw", shape=(30, 40), dtype=np.uint16)[...] = image()
    zarr.open_group(str(tmp_path / "r.zarr"), mode="w", zarr_format=2)
    (tmp_path / "link.zarr").symlink_to("outer.zarr")
    for name in ("a.tif", "m.tif", "in/a.tif", "out/a.tif"):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        write_image(tmp_path / name, image())
    return tmp_path


# (case, arguments, the error): run in the folder of `stores`.
HOLDING = [
    (
        "store holding the input",
        ["outer.zarr/raw", "outer.zarr"],
        "outer.zarr: the result would replace a folder that holds the input outer.zarr/raw",
    ),
    (
        "store holding the input, through a link",
        ["outer.zarr/raw", "link.zarr"],
        "link.zarr: the result would replace a folder that holds the input outer.zarr/raw",
    ),
    (
        "labels store holding the input",
        ["outer.zarr/raw", "out.tif", "--labels", "outer.zarr"],
        "outer.zarr: the label image would replace a folder that holds the input outer.zarr/raw",
    ),
    (
        "result inside the input store",
        ["outer.zarr", "outer.zarr/out.tif"],
        "outer.zarr/out.tif: the result would be written inside the input outer.zarr",
    ),
    (
        "comparison inside the input store, through a link",
        ["outer.zarr", "out.tif", "--compare", "link.zarr/c.png"],
        "link.zarr/c.png: the comparison would be written inside the input outer.zarr",
    ),
    (
        "labels are the mask",
        ["a.tif", "out.tif", "--labels", "m.tif", "--mask", "m.tif"],
        "m.tif: the label image would replace the input m.tif",
    ),
    (
        "a folder's result is the mask",
        ["in", "out", "--mask", "out/a.tif"],
        "out/a.tif: the result would replace the input out/a.tif",
    ),
    (
        "labels inside the result store",
        ["a.tif", "r.zarr", "--labels", "r.zarr/l.tif"],
        "r.zarr/l.tif: the label image and the result (r.zarr) would be one inside the other",
    ),
]


@pytest.mark.parametrize("args, error", [c[1:] for c in HOLDING], ids=[c[0] for c in HOLDING])
def test_an_output_that_holds_or_lies_inside_an_input_is_refused_before_work(stores, args, error):
    before = tree(stores)
    done = vek_srm_cli("segment", *args, cwd=stores)
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == f"vek-srm: error: {error}", done.stderr
    assert tree(stores) == before


@pytest.mark.parametrize("named", ["out", "out.zarr"])
def test_a_folder_batch_into_a_folder_inside_its_input_folder(tmp_path, named):
    """The output and labels folders in the input folder are never taken
    for images, even when named as a store: a second run does what the
    first did."""
    src = tmp_path / "in"
    src.mkdir()
    for i in range(2):
        write_image(src / f"p{i}.tif", image(i))
    for _ in range(2):
        done = vek_srm_cli("segment", src, src / named, "--labels", src / f"lab-{named}")
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("2 of 2 images segmented"), done.stdout
    assert sorted(os.listdir(src)) == sorted(["p0.tif", "p1.tif", named, f"lab-{named}"])
    assert sorted(os.listdir(src / named)) == ["p0.tif", "p1.tif"]
    for i in range(2):
        np.testing.assert_array_equal(
            read_image(src / named / f"p{i}.tif"), segment(image(i)).means
        )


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


# (case, outputs, the output whose write fails, how, exit code)
FAILING = [
    ("labels: disk full", ["out.npy", "--labels", "lab.npy"], "lab.npy", "disk full", 1),
    (
        "comparison: internal error",
        ["out.npy", "--labels", "lab.npy", "--compare", "cmp.png"],
        "cmp.png",
        "fault",
        3,
    ),
    ("comparison: Ctrl-C", ["out.tif", "--compare", "cmp.png"], "cmp.png", "Ctrl-C", 130),
    (
        "labels after a store: disk full",
        ["out.zarr", "--labels", "lab.tif"],
        "lab.tif",
        "disk full",
        1,
    ),
]


@pytest.mark.parametrize("earlier", [True, False], ids=["over earlier outputs", "new outputs"])
@pytest.mark.parametrize(
    "outputs, failing, how, code", [c[1:] for c in FAILING], ids=[c[0] for c in FAILING]
)
def test_a_run_that_fails_leaves_every_output_as_it_was(
    tmp_path, monkeypatch, capsys, earlier, outputs, failing, how, code
):
    """The result is complete before the labels or the comparison are
    written: none is put in place until all are."""
    from vek_srm_tools import cli, formats
    from vek_srm_tools.formats import comparison

    if outputs[0].endswith(".zarr"):
        pytest.importorskip("zarr")
    np.save(tmp_path / "in.npy", image(4))
    outputs = [str(tmp_path / o) if not o.startswith("--") else o for o in outputs]
    if earlier:
        assert cli.main(["segment", str(tmp_path / "in.npy"), *outputs, "-q", "4"]) == 0
    before = tree(tmp_path)
    real = formats.write
    error = {
        "disk full": OSError(28, "No space left on device"),
        "fault": ZeroDivisionError("a fault"),
        "Ctrl-C": KeyboardInterrupt(),
    }[how]

    def write(path, record):
        if pathlib.Path(path).name != failing:
            return real(path, record)
        with atomic.atomic_write(path) as f:
            f.write(b"partial")
            raise error

    monkeypatch.setattr(formats, "write", write)
    monkeypatch.setattr(comparison, "write", write)
    capsys.readouterr()
    assert cli.main(["segment", str(tmp_path / "in.npy"), *outputs, "-q", "64"]) == code
    assert tree(tmp_path) == before
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1, err
    if how == "disk full":
        assert err == f"vek-srm: error: {tmp_path / failing}: No space left on device\n"


def test_labels_beyond_the_file_size_limit_leave_the_result_as_it_was(tmp_path):
    """The limit reached by a real writer: the labels (16-bit) are twice the
    result (8-bit)."""
    picture = np.random.default_rng(6).integers(0, 255, (400, 500), dtype=np.uint8)
    assert segment(picture, q=1e6).count > 255  # more regions than 8-bit labels hold
    np.save(tmp_path / "in.npy", picture)
    (tmp_path / "out.npy").write_bytes(b"previous result")
    done = subprocess.run(
        [
            "bash",
            "-c",
            'ulimit -f 300; exec "$@"',
            "-",
            str(COMMAND),
            "segment",
            "in.npy",
            "out.npy",
            "--labels",
            "lab.npy",
            "-q",
            "1e6",
        ],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
    )
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith("vek-srm: error: lab.npy: "), done.stderr
    assert (tmp_path / "out.npy").read_bytes() == b"previous result"
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "out.npy"]


def test_ctrl_c_in_a_folder_batch_stops_cleanly(tmp_path):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    rng = np.random.default_rng(3)
    for i in range(8):
        np.save(src / f"im{i}.npy", rng.integers(0, 65535, (2000, 2000), dtype=np.uint16))
    before = snapshot(src)
    run = subprocess.Popen(
        with_default_signals([COMMAND, "segment", src, dst, "--jobs", "2"]),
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
