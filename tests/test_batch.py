"""Many files through Dask, locally and on a (local) cluster."""

import numpy as np
import pytest

from vek_srm_tools import images

distributed = pytest.importorskip("distributed")
from vek_srm_tools.batch import segment_files  # noqa: E402


@pytest.fixture
def files(tmp_path):
    rng = np.random.default_rng(1)
    paths = []
    for i in range(4):
        image = (rng.integers(0, 20, (30, 40)) * 3000).astype(np.uint16)
        images.write_image(tmp_path / f"im{i}.tif", image)
        paths.append(tmp_path / f"im{i}.tif")
    (tmp_path / "bad.npy").write_bytes(b"not numpy")
    return paths + [tmp_path / "bad.npy"]


def serial(path):
    return images.segment_array(images.read_image(path), 32.0)


@pytest.mark.parametrize("where", ["local processes", "cluster of 2 workers"])
def test_dask_gives_the_serial_results(tmp_path, files, where):
    out = tmp_path / "out"
    if where == "local processes":
        report = segment_files(files, out)
    else:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster:
            report = segment_files(files, out, scheduler=cluster.scheduler_address)
    assert report.pop(str(files[-1])).startswith("bad.npy: cannot read it")
    assert all(error is None for error in report.values())
    for path in files[:-1]:
        np.testing.assert_array_equal(images.read_image(out / path.name), serial(path))
