"""Many files through Dask, locally and on a (local) cluster."""

import numpy as np
import pytest

from helpers import local_cluster
from vek_srm_tools import read_image, segment, write_image
from vek_srm_tools.formats import RGB

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
from vek_srm_tools.batch import Settings, segment_files  # noqa: E402


@pytest.fixture
def files(tmp_path):
    rng = np.random.default_rng(1)
    paths = []
    for i in range(4):
        image = (rng.integers(0, 20, (30, 40)) * 3000).astype(np.uint16)
        write_image(tmp_path / f"im{i}.tif", image)
        paths.append(tmp_path / f"im{i}.tif")
    (tmp_path / "bad.npy").write_bytes(b"not numpy")
    return paths + [tmp_path / "bad.npy"]


def serial(path):
    return segment(read_image(path), 32.0).means


@pytest.mark.parametrize("where", ["local processes", "cluster of 2 workers"])
def test_dask_gives_the_serial_results(tmp_path, files, where):
    out = tmp_path / "out"
    if where == "local processes":
        report = segment_files(files, out)
    else:
        with local_cluster(tmp_path / "dask", 2, processes=True) as cluster:
            report = segment_files(files, out, scheduler=cluster.scheduler_address)
    assert report.pop(str(files[-1])).startswith("bad.npy: cannot read it")
    assert all(error is None for error in report.values())
    for path in files[:-1]:
        np.testing.assert_array_equal(read_image(out / path.name), serial(path))


@pytest.mark.parametrize(
    "case", ["same name in two folders", "jpg and png of one name", "input in the output folder"]
)
def test_clashing_outputs_are_refused_before_work(tmp_path, case):
    image = np.arange(20, dtype=np.uint8).reshape(4, 5)
    out = tmp_path / "out"
    if case == "same name in two folders":
        paths = [tmp_path / "a" / "x.png", tmp_path / "b" / "x.png"]
    elif case == "jpg and png of one name":
        paths = [tmp_path / "x.jpg", tmp_path / "x.png"]
    else:
        paths = [out / "x.png"]
    for path in paths:
        path.parent.mkdir(exist_ok=True)
        write_image(path, image)
    before = sorted(p.name for p in out.glob("*")) if out.exists() else None
    with pytest.raises(ValueError, match="x.png") as error:
        segment_files(paths, out)
    assert "would" in str(error.value), case
    after = sorted(p.name for p in out.glob("*")) if out.exists() else None
    assert after == before, case


def test_an_output_folder_inside_an_input_store_is_refused_before_work(tmp_path):
    zarr = pytest.importorskip("zarr")
    store = tmp_path / "x.zarr"
    zarr.open_array(str(store), mode="w", shape=(4, 5), dtype=np.uint8, zarr_format=2)[...] = 7
    before = sorted(p.name for p in store.iterdir())
    with pytest.raises(ValueError) as error:
        segment_files([store], store / "out")
    assert str(error.value) == (
        f"{store / 'out' / 'x.zarr'}: the result would be written inside the input {store}"
    )
    assert sorted(p.name for p in store.iterdir()) == before


def test_a_file_given_twice_is_done_once(tmp_path, files):
    out = tmp_path / "out"
    twice = [files[0], files[1], str(files[0]), tmp_path / "." / files[0].name]
    report = segment_files(twice, out)
    assert report == {str(files[0]): None, str(files[1]): None}


def test_the_report_is_keyed_by_the_paths_as_given(tmp_path, files, monkeypatch):
    monkeypatch.chdir(tmp_path.parent)
    given = [
        f"./{tmp_path.name}/im0.tif",
        f"{tmp_path.name}//im1.tif",
        f"{tmp_path.name}/./bad.npy",
    ]
    report = segment_files(given, tmp_path / "out")
    assert sorted(report) == sorted(given)
    assert report[given[0]] is None and report[given[2]].startswith("bad.npy: cannot read")


def settings_images(folder):
    """Small images of the kinds the settings act on: grey uint16, colour
    uint8, float32 in 0..1, and a mask."""
    rng = np.random.default_rng(5)
    coarse = rng.integers(0, 6, (12, 16))
    grey = (np.kron(coarse, np.ones((4, 4))) * 9000 + rng.integers(0, 900, (48, 64))).astype(
        np.uint16
    )
    grey[:6, :10] = 0
    colour = np.stack([grey >> 8, (grey >> 9) + 40, 255 - (grey >> 8)], axis=-1).astype(np.uint8)
    paths = {
        "grey": folder / "grey.tif",
        "colour": folder / "colour.png",
        "float": folder / "float.tif",
    }
    write_image(paths["grey"], grey)
    write_image(paths["colour"], colour, channels=RGB)
    write_image(paths["float"], (grey / 65535.0).astype(np.float32))
    mask = np.zeros(grey.shape, np.uint8)
    mask[4:40, 8:60] = 255
    write_image(folder / "mask.png", mask)
    return paths


# (case, the input, segment_files' keywords, the command's options)
SETTINGS = [
    ("defaults", "grey", {}, []),
    ("q and levels", "grey", dict(q=8.0, levels=512), ["-q", "8", "--levels", "512"]),
    (
        "dtype levels, min_size",
        "grey",
        dict(levels="dtype", min_size=12),
        ["--levels", "dtype", "--min-size", "12"],
    ),
    ("nodata", "grey", dict(nodata=0), ["--nodata", "0"]),
    ("mask", "grey", dict(mask="mask.png"), ["--mask", "mask.png"]),
    ("regions", "grey", dict(regions=9), ["--regions", "9"]),
    ("colour", "colour", dict(q=16.0), ["-q", "16"]),
    ("channel", "colour", dict(channel=2), ["--channel", "2"]),
    ("bands as a list", "colour", dict(channel=(0, 1, 2)), ["--channel", "0,1,2"]),
    ("percentile range", "grey", dict(value_range=("p1", "p99")), ["--range", "p1,p99"]),
    ("grey from colour", "colour", dict(grey=True), ["--grey"]),
    ("value range", "float", dict(value_range=(0.0, 1.0)), ["--range", "0,1"]),
    ("rescale", "float", dict(rescale=True), ["--rescale"]),
]


@pytest.mark.parametrize(
    "case, kind, keywords, options", SETTINGS, ids=[case for case, *_ in SETTINGS]
)
def test_every_setting_gives_the_commands_output_on_a_cluster(
    tmp_path, dask_cluster, case, kind, keywords, options
):
    from helpers import vek_srm_cli

    path = settings_images(tmp_path)[kind]
    keywords = dict(keywords)
    if "mask" in keywords:
        keywords["mask"] = tmp_path / keywords["mask"]
        options = [str(tmp_path / o) if o == "mask.png" else o for o in options]
    out = tmp_path / "batch"
    report = segment_files([path], out, scheduler=dask_cluster.address, labels=True, **keywords)
    assert report == {str(path): None}, case
    command = tmp_path / "command"
    command.mkdir()
    result = command / path.name
    labels = command / f"{path.stem}.labels.tif"
    done = vek_srm_cli("segment", path, result, "--labels", labels, *options)
    assert done.returncode == 0, (case, done.stderr)
    np.testing.assert_array_equal(read_image(out / path.name), read_image(result), err_msg=case)
    np.testing.assert_array_equal(read_image(out / labels.name), read_image(labels), err_msg=case)


@pytest.mark.parametrize(
    "keywords, error, words",
    [
        (dict(q=0), ValueError, "q"),
        (dict(levels=1), ValueError, "levels"),
        (dict(value_range=(2, 1)), ValueError, "value_range"),
        (dict(min_size=-1), ValueError, "min_size"),
        (dict(channel="red"), TypeError, "channel"),
        (dict(channel=(1, -1)), ValueError, "channel"),
        (dict(mask="no-such-mask.png"), FileNotFoundError, "no-such-mask.png"),
        (dict(settings=Settings(), q=8.0), TypeError, "settings or q"),
    ],
    ids=["q", "levels", "value_range", "min_size", "channel", "bands", "mask", "settings and q"],
)
def test_settings_out_of_range_are_refused_before_work(tmp_path, files, keywords, error, words):
    with pytest.raises(error, match=words):
        segment_files(files, tmp_path / "out", **keywords)
    assert not (tmp_path / "out").exists()


def test_a_settings_record_is_taken_as_it_is(tmp_path, dask_cluster):
    path = settings_images(tmp_path)["grey"]
    out = tmp_path / "out"
    settings = Settings(q=8.0, min_size=5, levels=1024)
    report = segment_files([path], out, scheduler=dask_cluster.address, settings=settings)
    assert report == {str(path): None}
    want = segment(read_image(path), 8.0, min_size=5, levels=1024).means
    np.testing.assert_array_equal(read_image(out / path.name), want)


def test_a_worker_killed_mid_batch_changes_nothing(tmp_path, dask_cluster):
    import os

    from dask_cluster import kill_when_first_done
    from helpers import vek_srm_cli

    # 16 files of 1024 x 1024: each takes about a tenth of a second, so
    # most are still to do when the first is done.
    folder = tmp_path / "in"
    folder.mkdir()
    rng = np.random.default_rng(8)
    paths = []
    for i in range(16):
        coarse = rng.integers(0, 30, (64, 64))
        image = np.kron(coarse, np.ones((16, 16))) * 2000 + rng.integers(0, 3000, (1024, 1024))
        paths.append(folder / f"f{i:02}.tif")
        write_image(paths[-1], image.astype(np.uint16))
    done = vek_srm_cli("segment", folder, tmp_path / "command", "-q", "16")
    assert done.returncode == 0, done.stderr
    out = tmp_path / "batch"
    with distributed.Client(dask_cluster.address) as client:
        client.wait_for_workers(2, timeout=60)
        victim = next(iter(client.run(os.getpid).values()))
        killer = kill_when_first_done(client, victim, "segment_job")
        report = segment_files(paths, out, q=16.0, scheduler=client)
        killer.join(timeout=60)
        assert killer.seen is not None, "the worker was never killed"
        assert killer.seen[0] < killer.seen[1] == 16, killer.seen
    assert report == {str(p): None for p in paths}
    assert sorted(p.name for p in out.iterdir()) == [p.name for p in paths]
    for path in paths:
        np.testing.assert_array_equal(
            read_image(out / path.name), read_image(tmp_path / "command" / path.name), path.name
        )


def test_a_batchs_last_sweep_removes_what_a_lost_worker_left(tmp_path):
    # A worker killed mid-write leaves its temporary, named after its pid
    # (which no longer runs) on this machine, in a folder the other
    # workers swept when they first wrote there, so only the batch's own
    # sweep at the end removes it.
    import subprocess
    import sys

    from vek_srm_tools.formats import atomic

    gone = subprocess.run(
        [sys.executable, "-c", "import os; print(os.getpid())"],
        capture_output=True,
        text=True,
        check=True,
    )
    out = tmp_path / "out"
    out.mkdir()
    atomic.remove_stale_temporaries(out)
    left = out / f".im0.tif.{int(gone.stdout)}@{atomic._MACHINE}.abcd1234.tmp"
    left.write_bytes(b"half")
    kept = out / "notes.txt"
    kept.write_text("mine")
    with atomic.atomic_write(out / "other.tif") as f:
        f.write(b"x")
    assert left.exists(), "swept twice by one process"
    atomic.remove_stale_temporaries(out)
    assert sorted(p.name for p in out.iterdir()) == ["notes.txt", "other.tif"]
