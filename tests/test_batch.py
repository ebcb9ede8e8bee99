"""Many files through Dask, locally and on a (local) cluster."""

import numpy as np
import pytest

from vek_srm_tools import read_image, segment, write_image

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
from vek_srm_tools.batch import segment_files  # noqa: E402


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
        # On this host only, with the dashboard on any free port: a fixed
        # one may be taken by another run. The scheduler's and workers'
        # scratch space goes into the test's folder, not into a
        # dask-scratch-space left in /tmp.
        with (
            dask.config.set({"temporary-directory": str(tmp_path / "dask")}),
            distributed.LocalCluster(
                n_workers=2,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address="127.0.0.1:0",
            ) as cluster,
        ):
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
