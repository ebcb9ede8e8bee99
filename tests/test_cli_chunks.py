"""The segment command with --chunks: a zarr or OME-Zarr store segmented
block by block (segment_chunked) into zarr stores, with the input's
metadata, OME-Zarr labels in the result's labels/ group, the options it
refuses, and a run stopped by a signal."""

import contextlib
import hashlib
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from helpers import local_cluster, with_default_signals
from vek_srm_tools import cli, segment, segment_chunked

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask")

SHAPE = (40, 48, 56)
# Guards against a hung command, never a measure of speed.
TIMEOUT = 120


def volume(seed=0, channels=None):
    """Blocky noise: regions of many sizes, some across every face."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 5, tuple(-(-n // 4) for n in SHAPE))
    for axis in range(3):
        coarse = np.repeat(coarse, 4, axis=axis)
    image = coarse * 40 + rng.integers(0, 10, SHAPE)
    if channels:
        image = np.stack([image + 9 * c for c in range(channels)])
    return image.astype(np.uint8)


def ome_attrs(axes, transforms, fmt, channels=None):
    entries = [
        {"name": a, "type": "channel" if a == "c" else "space"}
        | ({} if a == "c" else {"unit": "micrometer"})
        for a in axes
    ]
    multiscale = {
        "axes": entries,
        "datasets": [{"path": "0", "coordinateTransformations": transforms}],
        "name": "",
    }
    attrs = {"multiscales": [multiscale]}
    if channels:
        attrs["omero"] = {"channels": [{"label": c} for c in channels]}
    if fmt == 3:
        return {"ome": {"version": "0.5", **attrs}}
    multiscale["version"] = "0.4"
    return attrs


SCALE = {"type": "scale", "scale": [2.0, 0.5, 0.25]}
SHIFT = {"type": "translation", "translation": [10.0, -4.0, 3.5]}

# name: (zarr format, axes, channels, transforms, OME-Zarr or a plain array)
INPUTS = {
    "OME-Zarr 0.4": (2, "zyx", None, [SCALE], True),
    "OME-Zarr 0.5 (zarr v3)": (3, "zyx", None, [SCALE, SHIFT], True),
    "OME-Zarr 0.4, two channels, translated": (
        2,
        "czyx",
        ("DAPI", "GFP"),
        [
            {"type": "scale", "scale": [1.0, *SCALE["scale"]]},
            {"type": "translation", "translation": [0.0, *SHIFT["translation"]]},
        ],
        True,
    ),
    "a plain zarr array": (2, "zyx", None, None, False),
}


def write_input(path, case, pixels=None):
    fmt, axes, channels, transforms, ome = INPUTS[case]
    pixels = volume(channels=len(channels) if channels else None) if pixels is None else pixels
    chunks = (1,) * (pixels.ndim - 3) + (16, 16, 16)
    if not ome:
        zarr.create_array(str(path), data=pixels, chunks=chunks, zarr_format=fmt)
        return pixels
    group = zarr.open_group(str(path), mode="w", zarr_format=fmt)
    group.create_array("0", data=pixels, chunks=chunks)
    group.attrs.update(ome_attrs(axes, transforms, fmt, channels))
    return pixels


def digest(folder):
    """Every file of a store with its content's hash: what it holds."""
    return {
        str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(pathlib.Path(folder).rglob("*"))
        if p.is_file()
    }


def run(*args, cwd):
    old = os.getcwd()
    os.chdir(cwd)
    try:
        return cli.main(["segment", *map(str, args)])
    finally:
        os.chdir(old)


def level(store, where="0"):
    return np.asarray(zarr.open_array(str(pathlib.Path(store) / where), mode="r")[...])


def attributes(store, where=""):
    attrs = dict(zarr.open_group(str(pathlib.Path(store) / where), mode="r").attrs)
    return attrs.get("ome", attrs)


@pytest.mark.parametrize(
    "case, chunks, overlap",
    [
        ("OME-Zarr 0.4", "20", 4),
        ("OME-Zarr 0.5 (zarr v3)", "16,24,28", 0),
        ("OME-Zarr 0.4, two channels, translated", "20,24,28", 2),
        ("a plain zarr array", "24", 8),
    ],
)
def test_blocks_give_segment_chunked_labels_and_means(tmp_path, case, chunks, overlap):
    pixels = write_input(tmp_path / "in.zarr", case)
    before = digest(tmp_path / "in.zarr")
    assert (
        run(
            "in.zarr",
            "out.zarr",
            "--labels",
            "lab.zarr",
            "--chunks",
            chunks,
            "--overlap",
            overlap,
            "-q",
            24,
            cwd=tmp_path,
        )
        == 0
    ), case
    colour = pixels.ndim == 4
    blocks = int(chunks) if "," not in chunks else tuple(map(int, chunks.split(",")))
    want = segment_chunked(
        pixels, 24.0, chunks=blocks, overlap=overlap, channel_axis=0 if colour else None
    )
    labels = want.labels.compute()
    np.testing.assert_array_equal(level(tmp_path / "lab.zarr"), labels, err_msg=case)
    means = np.trunc(want.region_means)[labels - 1].astype(np.uint8)
    np.testing.assert_array_equal(
        level(tmp_path / "out.zarr"), np.moveaxis(means, -1, 0) if colour else means, case
    )
    if INPUTS[case][4]:
        np.testing.assert_array_equal(
            level(tmp_path / "out.zarr", "labels/segmentation/0"), labels, err_msg=case
        )
    assert digest(tmp_path / "in.zarr") == before, case
    assert sorted(os.listdir(tmp_path)) == ["in.zarr", "lab.zarr", "out.zarr"], case


@pytest.mark.parametrize(
    "case, options",
    [
        ("grey", {}),
        ("grey, levels 512", {"--levels": "512"}),
        ("grey, a mask", {"--mask": "mask.zarr"}),
        ("grey, nodata 0", {"--nodata": "0"}),
        ("two channels", {}),
        ("channel 1 alone", {"--channel": "1"}),
    ],
)
def test_one_block_is_the_single_call(tmp_path, case, options):
    two = case.startswith(("two", "channel"))
    pixels = write_input(
        tmp_path / "in.zarr", "OME-Zarr 0.4, two channels, translated" if two else "OME-Zarr 0.4"
    )
    kwargs = {}
    if "--mask" in options:
        inside = np.zeros(SHAPE, np.uint8)
        inside[5:30, 10:, :40] = 7
        zarr.create_array(str(tmp_path / "mask.zarr"), data=inside, chunks=(16, 16, 16))
        kwargs["mask"] = inside != 0
    if "--nodata" in options:
        pixels = pixels.copy()
        pixels[:8] = 0
        write_input(tmp_path / "in.zarr", "OME-Zarr 0.4", pixels)
        kwargs["mask"] = pixels != 0
    if "--levels" in options:
        kwargs["levels"] = 512
    image = pixels
    if case == "two channels":
        image, kwargs["channel_axis"] = pixels, 0
    elif "--channel" in options:
        image = pixels[1]
    flags = [v for pair in options.items() for v in pair]
    assert run("in.zarr", "out.zarr", "--chunks", "64", *flags, cwd=tmp_path) == 0, case
    single = segment(image, 32.0, **kwargs)
    np.testing.assert_array_equal(level(tmp_path / "out.zarr"), single.means, err_msg=case)
    np.testing.assert_array_equal(
        level(tmp_path / "out.zarr", "labels/segmentation/0"), single.labels, err_msg=case
    )


@pytest.mark.parametrize("case", list(INPUTS))
def test_the_outputs_carry_the_metadata(tmp_path, case):
    fmt, axes, channels, transforms, ome = INPUTS[case]
    write_input(tmp_path / "in.zarr", case)
    run("in.zarr", "out.zarr", "--labels", "lab.zarr", "--chunks", "24", cwd=tmp_path)
    image = attributes(tmp_path / "out.zarr")
    for store in ("out.zarr", "lab.zarr"):
        assert zarr.open_group(str(tmp_path / store), mode="r").metadata.zarr_format == fmt, case
    [multiscale] = image["multiscales"]
    assert [a["name"] for a in multiscale["axes"]] == list(axes), case
    [dataset] = multiscale["datasets"]
    if ome:
        assert dataset["coordinateTransformations"] == transforms, case
        assert [a.get("unit") for a in multiscale["axes"] if a["name"] != "c"] == [
            "micrometer"
        ] * 3, case
    else:
        assert dataset["coordinateTransformations"] == [
            {"type": "scale", "scale": [1.0, 1.0, 1.0]}
        ], case
    assert [c["label"] for c in image.get("omero", {}).get("channels", [])] == list(
        channels or ()
    ), case
    spatial = [
        t | {t["type"]: t[t["type"]][-3:]}
        for t in transforms or [{"type": "scale", "scale": [1.0] * 3}]
    ]
    for store, where in [("lab.zarr", "")] + [("out.zarr", "labels/segmentation")] * ome:
        [labels] = attributes(tmp_path / store, where)["multiscales"]
        assert [a["name"] for a in labels["axes"]] == ["z", "y", "x"], (case, store)
        assert labels["datasets"][0]["coordinateTransformations"] == spatial, (case, store)
    if ome:
        assert attributes(tmp_path / "out.zarr", "labels") == {"labels": ["segmentation"]} | (
            {"version": "0.5"} if fmt == 3 else {}
        ), case
        label = attributes(tmp_path / "out.zarr", "labels/segmentation")["image-label"]
        assert label == {"source": {"image": "../../"}} | (
            {} if fmt == 3 else {"version": "0.4"}
        ), case
        assert level(tmp_path / "out.zarr", "labels/segmentation/0").dtype.kind in "ui", case
    else:
        assert not (tmp_path / "out.zarr" / "labels").exists(), case


@pytest.mark.parametrize(
    "args, message",
    [
        (["--regions", "50"], "--regions is not available with --chunks"),
        (["--min-size", "5"], "--min-size is not available with --chunks"),
        (["--range", "0,255"], "--range is not available with --chunks"),
        (["--rescale"], "--rescale is not available with --chunks"),
        (["--grey"], "--grey is not available with --chunks"),
        (["--npy-volume"], "--npy-volume is not available with --chunks"),
        (["--compare", "c.png"], "--compare is not available with --chunks"),
        (["--table", "t.csv"], "--table is not available with --chunks"),
        (["--polygons", "p.gpkg"], "--polygons is not available with --chunks"),
        (["-q", "4,8"], "--chunks takes one Q, not a table of several"),
        (
            ["--scheduler", "tcp://127.0.0.1:9", "--jobs", "2"],
            "--jobs sets the local threads; with --scheduler",
        ),
        (["--labels", "lab.tif"], "lab.tif: --chunks writes zarr stores: name --labels"),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_options_it_does_not_take_are_refused_by_name(tmp_path, capsys, args, message):
    write_input(tmp_path / "in.zarr", "OME-Zarr 0.4")
    before = sorted(os.listdir(tmp_path))
    assert run("in.zarr", "out.zarr", "--chunks", "24", *args, cwd=tmp_path) == 2, args
    err = capsys.readouterr().err.splitlines()[-1]
    assert err.startswith(f"vek-srm: error: {message}"), (args, err)
    assert sorted(os.listdir(tmp_path)) == before, args


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["in.zarr", "out.zarr", "--overlap", "4"], 2, "--overlap goes with --chunks N"),
        (["in.zarr", "out.zarr", "--scheduler", "tcp://127.0.0.1:9"], 2, "--scheduler goes with"),
        (["in.zarr", "out.tif", "--chunks", "8"], 2, "out.tif: --chunks writes zarr stores"),
        (["in.npy", "out.zarr", "--chunks", "8"], 2, "in.npy: --chunks takes a zarr or OME-Zarr"),
        (["in.zarr", "in.zarr", "--chunks", "8"], 2, "in.zarr: the result would replace"),
        (["in.zarr", "out.zarr", "--chunks", "8,8"], 1, "in.zarr: --chunks gives 2 extents"),
        (
            ["in.zarr", "out.zarr", "--chunks", "8", "--mask", "in.npy"],
            1,
            "in.npy: a mask for --chunks is a zarr store",
        ),
    ],
    ids=lambda v: " ".join(v) if isinstance(v, list) else None,
)
def test_a_command_line_that_cannot_be_run_is_refused(tmp_path, capsys, args, code, message):
    """Before any work (exit 2), or once the store is opened (exit 1);
    nothing is written either way."""
    write_input(tmp_path / "in.zarr", "OME-Zarr 0.4")
    np.save(tmp_path / "in.npy", volume())
    before = digest(tmp_path)
    assert run(*args, cwd=tmp_path) == code, args
    err = capsys.readouterr().err.splitlines()[-1]
    assert err.startswith(f"vek-srm: error: {message}"), (args, err)
    assert digest(tmp_path) == before, args
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "in.zarr"], args


def test_axes_named_in_another_order_are_stored_z_y_x(tmp_path):
    """A plain array whose dimension names say x, y, z: blocks given in
    its own order, the outputs in OME-Zarr's."""
    pixels = np.ascontiguousarray(volume().transpose(2, 1, 0))
    zarr.create_array(
        str(tmp_path / "in.zarr"),
        data=pixels,
        chunks=(16, 16, 16),
        dimension_names=("x", "y", "z"),
    )
    args = ["--labels", "lab.zarr", "--chunks", "28,24,20", "--overlap", "2"]
    assert run("in.zarr", "out.zarr", *args, cwd=tmp_path) == 0
    want = segment_chunked(pixels, 32.0, chunks=(28, 24, 20), overlap=2)
    labels = want.labels.compute()
    means = np.trunc(want.region_means)[labels - 1].astype(np.uint8)
    np.testing.assert_array_equal(level(tmp_path / "lab.zarr"), labels.transpose(2, 1, 0))
    np.testing.assert_array_equal(level(tmp_path / "out.zarr"), means.transpose(2, 1, 0))
    [multiscale] = attributes(tmp_path / "out.zarr")["multiscales"]
    assert [a["name"] for a in multiscale["axes"]] == ["z", "y", "x"]
    assert zarr.open_array(str(tmp_path / "out.zarr" / "0"), mode="r").chunks == (20, 24, 28)


def test_a_time_series_and_float_pixels_are_refused_naming_the_file(tmp_path, capsys):
    zarr.create_array(str(tmp_path / "t.zarr"), data=np.zeros((2, 4, 5, 6), np.uint8))
    zarr.create_array(str(tmp_path / "f.zarr"), data=np.zeros((4, 5, 6), np.float32))
    assert run("t.zarr", "out.zarr", "--chunks", "4", cwd=tmp_path) == 1
    assert "t.zarr: a time series (axes TZYX)" in capsys.readouterr().err
    assert run("f.zarr", "out.zarr", "--chunks", "4", cwd=tmp_path) == 1
    assert "f.zarr: float32 pixels: --chunks segments integer pixels" in capsys.readouterr().err
    assert sorted(os.listdir(tmp_path)) == ["f.zarr", "t.zarr"]


def test_progress_runs_from_finding_the_regions_to_writing_them(tmp_path):
    from vek_srm_tools.batch.store import segment_store

    write_input(tmp_path / "in.zarr", "OME-Zarr 0.4")
    shares = []
    segment_store(tmp_path / "in.zarr", tmp_path / "out.zarr", chunks=20, progress=shares.append)
    assert shares == sorted(shares) and shares[-1] == 1.0, shares
    assert any(0 < s < 0.5 for s in shares), shares


def test_a_dask_scheduler_gives_the_same_stores(tmp_path):
    pytest.importorskip("distributed")

    write_input(tmp_path / "in.zarr", "OME-Zarr 0.4")
    run("in.zarr", "threads.zarr", "--chunks", "20", "--overlap", "2", cwd=tmp_path)
    with local_cluster(tmp_path / "dask", 2) as cluster:
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        args = ["--chunks", "20", "--overlap", "2", "--scheduler", cluster.scheduler_address]
        assert run("in.zarr", "cluster.zarr", *args, cwd=tmp_path) == 0
    assert digest(tmp_path / "cluster.zarr") == digest(tmp_path / "threads.zarr")


# Every block after the first stalls once written, until the run is
# stopped: the stores are then half written, in their temporaries.
STALLING = """
import sys, time
from vek_srm_tools import cli
from vek_srm_tools.batch import store

write = store._write_block
written = []

def stalling(*args):
    done = write(*args)
    written.append(done)
    while len(written) > 1 and not store.STOP.is_set():
        time.sleep(0.02)
    return done

store._write_block = stalling
sys.exit(cli.main(sys.argv[1:]))
"""


# The blocks a cluster's worker (of this process) has written; a run
# starts it empty.
WRITTEN = []


def stalling_on_a_worker(*args):
    """_write_block as a cluster's worker runs it: every block after the
    first stalls once written, until its task is cancelled. At module
    level, so that the scheduler can send it to its worker by name."""
    import distributed

    from vek_srm_tools.batch import store

    done = store.write_block_unpatched(*args)
    WRITTEN.append(done)
    worker = distributed.get_worker()
    key = worker.get_current_task()
    while len(WRITTEN) > 1 and getattr(worker.state.tasks.get(key), "state", "") == "executing":
        time.sleep(0.02)
    return done


@contextlib.contextmanager
def where_blocks_run(where, monkeypatch, scratch):
    """The command line's tail for local threads or for a Dask scheduler
    of this process (its workers run the stalling write, their scratch
    space in `scratch`, not in a dask-scratch-space left in /tmp)."""
    if where == "local threads":
        yield [sys.executable, "-c", STALLING], ["--jobs", "2"]
        return
    pytest.importorskip("distributed")

    from vek_srm_tools.batch import store

    WRITTEN.clear()
    monkeypatch.setattr(store, "write_block_unpatched", store._write_block, raising=False)
    monkeypatch.setattr(store, "_write_block", stalling_on_a_worker)
    with local_cluster(scratch, 1, threads=2) as cluster:
        yield [sys.executable, "-m", "vek_srm_tools"], ["--scheduler", cluster.scheduler_address]


@pytest.mark.parametrize(
    "where, signum",
    [
        ("local threads", signal.SIGINT),
        ("local threads", signal.SIGTERM),
        ("a Dask scheduler", signal.SIGINT),
    ],
    ids=lambda v: v.name if isinstance(v, signal.Signals) else v,
)
def test_a_signal_leaves_no_store_and_no_temporary(
    tmp_path, tmp_path_factory, monkeypatch, where, signum
):
    write_input(tmp_path / "in.zarr", "OME-Zarr 0.4")
    # A result of an earlier run, which a stopped run leaves as it was.
    (tmp_path / "out.zarr").mkdir()
    (tmp_path / "out.zarr" / ".zgroup").write_text('{"zarr_format": 2}')
    before = digest(tmp_path)
    (tmp_path / "tmp").mkdir()
    args = ["segment", "in.zarr", "out.zarr", "--labels", "lab.zarr", "--chunks", "20"]
    scratch = tmp_path_factory.mktemp("dask")  # beside the folder compared below
    with where_blocks_run(where, monkeypatch, scratch) as (program, options):
        proc = subprocess.Popen(
            with_default_signals([*program, *args, *options]),
            cwd=tmp_path,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=dict(os.environ, TMPDIR=str(tmp_path / "tmp")),
        )
        try:
            deadline = time.monotonic() + TIMEOUT
            # A block's labels in the temporary of lab.zarr: the write is under way.
            while not list(tmp_path.glob(".lab.zarr.*.tmp/store/0/[0-9]*")):
                assert proc.poll() is None, proc.communicate()
                assert time.monotonic() < deadline, "no block written"
                time.sleep(0.02)
            proc.send_signal(signum)
            _, stderr = proc.communicate(timeout=TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    how = "interrupted" if signum == signal.SIGINT else f"stopped by {signum.name}"
    assert stderr == f"vek-srm: {how}: 0 of 1 images done; out.zarr not written\n", where
    assert proc.returncode == 128 + signum, where
    assert sorted(os.listdir(tmp_path)) == ["in.zarr", "out.zarr", "tmp"], where
    assert digest(tmp_path) == before, where
    assert not os.listdir(tmp_path / "tmp"), where


@pytest.mark.parametrize("case", ["a plain zarr array", "OME-Zarr 0.5 (zarr v3)"])
def test_a_big_endian_store_is_segmented_as_its_values(tmp_path, case):
    # A store written on a big-endian machine (or by a tool that keeps >u2)
    # holds uint16 values like any other.
    values = (volume().astype(np.uint16) * 200).astype(">u2")
    write_input(tmp_path / "be.zarr", case, values)
    write_input(tmp_path / "le.zarr", case, values.astype("<u2"))
    for name in ("be", "le"):
        status = run(
            f"{name}.zarr", f"{name}-out.zarr", "--labels", f"{name}-lab.zarr",
            "--chunks", "20", "--overlap", "2", cwd=tmp_path,
        )  # fmt: skip
        assert status == 0, (case, name)
    np.testing.assert_array_equal(
        level(tmp_path / "be-lab.zarr"), level(tmp_path / "le-lab.zarr"), err_msg=case
    )
    np.testing.assert_array_equal(
        level(tmp_path / "be-out.zarr"), level(tmp_path / "le-out.zarr"), err_msg=case
    )


@pytest.mark.parametrize(
    "case", ["OME-Zarr 0.5 (zarr v3)", "OME-Zarr 0.4, two channels, translated"]
)
def test_segmented_whole_a_store_keeps_its_translation_as_in_blocks(tmp_path, case):
    write_input(tmp_path / "in.zarr", case)
    common = ["--labels", "lab.zarr"]
    assert run("in.zarr", "whole.zarr", *common, cwd=tmp_path) == 0, case
    (tmp_path / "lab.zarr").rename(tmp_path / "whole-lab.zarr")
    assert run("in.zarr", "blocks.zarr", *common, "--chunks", "20", cwd=tmp_path) == 0, case
    for whole, blocks in (("whole.zarr", "blocks.zarr"), ("whole-lab.zarr", "lab.zarr")):
        said = attributes(tmp_path / whole)["multiscales"][0]["datasets"][0]
        want = attributes(tmp_path / blocks)["multiscales"][0]["datasets"][0]
        assert said["coordinateTransformations"] == want["coordinateTransformations"], (
            case,
            whole,
        )
        kinds = [t["type"] for t in said["coordinateTransformations"]]
        assert kinds == ["scale", "translation"], (case, whole, kinds)


@pytest.mark.parametrize("blocks", [["--chunks", "24"], []], ids=["in blocks", "whole"])
def test_one_channel_picked_keeps_its_name_and_its_labels_none(tmp_path, blocks):
    write_input(tmp_path / "in.zarr", "OME-Zarr 0.4, two channels, translated")
    args = ["in.zarr", "out.zarr", "--labels", "lab.zarr", "--channel", "1", *blocks]
    assert run(*args, cwd=tmp_path) == 0
    names = attributes(tmp_path / "out.zarr").get("omero", {}).get("channels", [])
    assert [c["label"] for c in names] == ["GFP"], blocks
    assert "omero" not in attributes(tmp_path / "lab.zarr"), blocks
