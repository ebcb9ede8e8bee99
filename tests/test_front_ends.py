"""One file through the three front ends, the command, the Dask batch and
napari's reader and widget functions: the same levels and the same regions,
for the rules each of them once had a copy of (a time series' levels, the
pixel types the engine lacks)."""

import numpy as np
import pytest

from helpers import vek_srm_cli
from vek_srm_tools import read_image

pytest.importorskip("distributed")
napari = pytest.importorskip("napari")

from vek_srm_tools.batch import segment_files  # noqa: E402
from vek_srm_tools.napari import _layers, _reader  # noqa: E402


def time_series():
    """Three time points whose own spans would each get other levels (512,
    4096, 65536): the series is segmented with those of the whole."""
    rng = np.random.default_rng(3)
    frames = [rng.integers(0, top, (40, 50)) // 7 * 7 for top in (300, 3000, 40000)]
    for t, frame in enumerate(frames):
        frame[10:30, 12:40] += 90 * (t + 1)
    return np.stack(frames).astype(np.uint16)


def blocks(dtype, scale=1):
    rng = np.random.default_rng(4)
    image = np.repeat(np.repeat(rng.integers(0, 6, (6, 8)), 8, 0), 8, 1) * 40
    image = image + rng.integers(0, 3, image.shape)
    return image > 100 if dtype is np.bool_ else image.astype(dtype) * dtype(scale)


CASES = {
    # name: (file name, pixels, the command's options, the batch's)
    "time series": ("series.tif", time_series(), [], {}),
    "int64 within 32 bits": ("i64.npy", blocks(np.int64), [], {}),
    "bool": ("mask.npy", blocks(np.bool_), [], {}),
    "uint64 beyond 32 bits": (
        "u64.npy",
        blocks(np.uint64, 2**40),
        ["--rescale"],
        {"rescale": True},
    ),
}


def write(path, pixels):
    if path.suffix == ".tif":
        import tifffile

        tifffile.imwrite(path, pixels, imagej=True, metadata={"axes": "TYX"})
    else:
        np.save(path, pixels)


def napari_labels(path, q):
    """Every time point's labels (one for an image) as the widget makes them
    from the layer napari's reader gives, and the levels it used."""
    ((data, options, kind),) = _reader.read(str(path))
    layer = napari.layers.Layer.create(data, options, kind)
    request = _layers.prepare(layer)
    points = data.shape[request.time_axis] if request.time_axis is not None else 1
    results = []
    for t in range(points):
        request.time_point = t
        results.append(_layers.run(request, q))
    return np.stack([r.labels for r in results]), {r.levels for r in results}


@pytest.mark.parametrize("case", list(CASES))
def test_the_command_the_batch_and_napari_agree(tmp_path, case):
    name, pixels, command_options, batch_options = CASES[case]
    path = tmp_path / name
    write(path, pixels)
    stem = name.split(".")[0]

    done = vek_srm_cli(
        "segment",
        path,
        tmp_path / f"cmd-{name}",
        "--labels",
        tmp_path / "cmd.labels.tif",
        "--stats",
        *command_options,
    )
    assert done.returncode == 0, done.stderr
    command = read_image(tmp_path / "cmd.labels.tif").reshape((-1,) + pixels.shape[-2:])
    levels = {
        int(line.split()[1].replace(",", ""))
        for line in done.stdout.splitlines()
        if line.startswith("levels:")
    }

    report = segment_files([path], tmp_path / "batch", labels=True, **batch_options)
    assert report == {str(path): None}, case
    batch = read_image(tmp_path / "batch" / f"{stem}.labels.tif").reshape(command.shape)

    shown, napari_levels = napari_labels(path, 32.0)
    np.testing.assert_array_equal(batch, command, err_msg=f"{case}: batch and command")
    np.testing.assert_array_equal(
        shown.reshape(command.shape), command, err_msg=f"{case}: napari and command"
    )
    assert napari_levels == levels, case
