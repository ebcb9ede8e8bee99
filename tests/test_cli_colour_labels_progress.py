"""Colour in colour, label images, region counts and the progress bar of the
vek-srm command and the batches."""

import sys

import numpy as np
import pytest

from helpers import vek_srm_cli
from vek_srm_tools import ImageInfo, read_channels, read_image, segment, to_grey, write_image
from vek_srm_tools.formats import RGB

tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")


def two_hues(dtype=np.uint8):
    """Red on the left, green on the right, of equal ITU-R 601 luminance:
    one region in grey, two in colour."""
    scale = np.iinfo(dtype).max // 255
    rgb = np.zeros((20, 30, 3), dtype)
    rgb[:, :15] = np.array([200, 0, 0]) * scale
    rgb[:, 15:] = np.array([0, 102, 0]) * scale
    return rgb


def blocks(shape=(24, 30), seed=0):
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 4, (shape[0] // 6 + 1, shape[1] // 6 + 1)) * 60
    return np.kron(coarse, np.ones((6, 6), np.int64))[: shape[0], : shape[1]].astype(np.uint8)


@pytest.mark.parametrize("option, regions", [([], 2), (["--grey"], 1)], ids=["colour", "grey"])
def test_colour_is_segmented_in_colour_unless_grey(tmp_path, option, regions):
    rgb = two_hues()
    assert len(np.unique(to_grey(rgb, ImageInfo(channels=RGB), "x"))) == 1
    Image.fromarray(rgb).save(tmp_path / "c.png")
    done = vek_srm_cli(
        "segment",
        tmp_path / "c.png",
        tmp_path / "out.png",
        "--stats",
        "--compare",
        tmp_path / "cmp.png",
        *option,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == f"regions: {regions}"
    assert ("converted to grey" in done.stderr) == bool(option)
    out, info = read_channels(tmp_path / "out.png")
    if option:
        assert info.channels is None and out.shape == rgb.shape[:2]
    else:
        assert info.channels == RGB
        np.testing.assert_array_equal(out, segment(rgb, 32.0, channel_axis=-1).means)
        # Colour input: the input and segmentation panels are in colour,
        # stretched together so that hues keep their proportions.
        picture = np.asarray(Image.open(tmp_path / "cmp.png"))
        width = rgb.shape[1]
        np.testing.assert_array_equal(
            picture[:, :width], [[[255, 0, 0]] * 15 + [[0, 130, 0]] * 15] * 20
        )
        np.testing.assert_array_equal(picture[:, width + 8 : 2 * width + 8], picture[:, :width])


@pytest.mark.parametrize("suffix", [".png", ".tif", ".npy"])
def test_16_bit_colour_keeps_its_bits_and_channels(tmp_path, suffix):
    if suffix == ".png":
        pytest.importorskip("cv2")
    rgb = two_hues(np.uint16) + np.random.default_rng(5).integers(
        0, 200, (20, 30, 3), dtype=np.uint16
    )
    tifffile.imwrite(tmp_path / "in.tif", rgb, photometric="rgb")
    done = vek_srm_cli("segment", tmp_path / "in.tif", tmp_path / f"out{suffix}")
    assert done.returncode == 0, done.stderr
    out, info = read_channels(tmp_path / f"out{suffix}")
    assert out.dtype == np.uint16 and info.channels == RGB, suffix
    np.testing.assert_array_equal(out, segment(rgb, 32.0, channel_axis=-1).means, suffix)


def noise(shape, seed=2):
    """uint32 noise: at a large Q nearly every pixel is a region of its own."""
    return np.random.default_rng(seed).integers(0, 2**32, shape, dtype=np.uint32)


@pytest.mark.parametrize(
    "name, image, q, dtype",
    [
        ("labels.tif", blocks(), 32.0, np.uint8),
        ("labels.npy", blocks(), 32.0, np.uint8),
        ("labels.png", blocks(), 32.0, np.uint16),
        ("labels.tif", np.stack([blocks(seed=s) for s in range(3)]), 32.0, np.uint8),
        ("labels.npy", noise((100, 100)), 1e6, np.uint16),
        ("labels.tif", noise((300, 300)), 1e6, np.int32),
    ],
    ids=["tif", "npy", "png", "tif volume", "npy uint16", "tif int32"],
)
def test_labels_file_holds_the_segmentation_labels(tmp_path, name, image, q, dtype):
    np.save(tmp_path / "in.npy", image)
    done = vek_srm_cli(
        "segment", tmp_path / "in.npy", tmp_path / "out.npy", "--labels", tmp_path / name, "-q", q
    )
    assert done.returncode == 0, done.stderr
    seg = segment(image, q)
    # The smallest type that numbers the regions.
    limit = {np.uint8: 1, np.uint16: 255, np.int32: 65535}[dtype]
    assert seg.count > limit or name.endswith(".png"), (name, seg.count)
    labels = read_image(tmp_path / name)
    assert labels.dtype == dtype, name
    np.testing.assert_array_equal(labels, seg.labels)


def many_regions(path):
    """An image whose segmentation has more regions than a 16-bit PNG numbers."""
    image = np.random.default_rng(3).integers(0, 2**32, (300, 300), dtype=np.uint32)
    np.save(path, image)
    assert segment(image, 1e6).count > 65535


@pytest.mark.parametrize(
    "case",
    [
        "jpeg",
        "no suffix",
        "volume into png",
        "is the input",
        "is the result",
        "is the comparison",
        "png too many regions",
    ],
)
def test_labels_refused(tmp_path, case):
    source = tmp_path / "in.npy"
    np.save(source, blocks())
    labels, code, extra = tmp_path / "l.png", 2, ["-q", "32"]
    if case == "jpeg":
        labels = tmp_path / "l.jpg"
    elif case == "no suffix":
        labels = tmp_path / "l"
    elif case == "volume into png":
        np.save(source, np.stack([blocks()] * 2))
        code = 1
    elif case == "is the input":
        labels = source
    elif case == "is the result":
        labels = tmp_path / "out.tif"
    elif case == "is the comparison":
        extra += ["--compare", labels]
    elif case == "png too many regions":
        many_regions(source)
        code, extra = 1, ["-q", "1e6"]
    before = sorted(p.name for p in tmp_path.iterdir())
    done = vek_srm_cli("segment", source, tmp_path / "out.tif", "--labels", labels, *extra)
    assert done.returncode == code, (case, done.stderr)
    last = done.stderr.splitlines()[-1]
    assert last.startswith("vek-srm: error: ") and str(labels) in last, (case, done.stderr)
    assert "Traceback" not in done.stderr, case
    # Nothing written: no result, no labels, no temporaries.
    assert sorted(p.name for p in tmp_path.iterdir()) == before, case
    if case == "png too many regions":
        assert "65,535" in last and "TIFF" in last, last


def test_folder_batch_writes_labels_into_a_folder(tmp_path):
    src, dst, lab = tmp_path / "in", tmp_path / "out", tmp_path / "labels"
    src.mkdir()
    inputs = {"a.png": two_hues(), "b.tif": blocks(seed=1)}
    write_image(src / "a.png", inputs["a.png"], channels=RGB)
    write_image(src / "b.tif", inputs["b.tif"])
    done = vek_srm_cli("segment", src, dst, "--labels", lab, "--jobs", "2")
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in lab.iterdir()) == ["a.labels.tif", "b.labels.tif"]
    for name, image in inputs.items():
        seg = segment(image, 32.0, channel_axis=-1 if image.ndim == 3 else None)
        stem = name.split(".")[0]
        np.testing.assert_array_equal(read_image(lab / f"{stem}.labels.tif"), seg.labels, name)
        np.testing.assert_array_equal(read_channels(dst / name)[0], seg.means, name)
    # One file with --labels naming a folder: under the input's name there.
    done = vek_srm_cli("segment", src / "a.png", tmp_path / "one.png", "--labels", dst)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(
        read_image(dst / "a.labels.tif"), read_image(lab / "a.labels.tif")
    )
    # a.tif and a.png would share a label file.
    write_image(src / "a.tif", blocks(seed=2))
    done = vek_srm_cli("segment", src, tmp_path / "out2", "--labels", tmp_path / "lab2")
    assert done.returncode == 2 and "a.labels.tif" in done.stderr, done.stderr
    assert not (tmp_path / "out2").exists() and not (tmp_path / "lab2").exists()
    # Labels into the input folder would become inputs of the next batch.
    done = vek_srm_cli("segment", src, tmp_path / "out3", "--labels", src)
    assert done.returncode == 2 and "input folder" in done.stderr, done.stderr


@pytest.mark.parametrize("labels", [True, "lab"], ids=["beside", "folder"])
def test_segment_files_writes_labels(tmp_path, labels):
    pytest.importorskip("dask")
    from vek_srm_tools.batch import segment_files

    write_image(tmp_path / "c.png", two_hues(), channels=RGB)
    np.save(tmp_path / "g.npy", blocks())
    folder = tmp_path / "out" if labels is True else tmp_path / labels
    report = segment_files(
        [tmp_path / "c.png", tmp_path / "g.npy"],
        tmp_path / "out",
        labels=labels if labels is True else folder,
    )
    assert report == {str(tmp_path / "c.png"): None, str(tmp_path / "g.npy"): None}
    colour = segment(two_hues(), 32.0, channel_axis=-1)
    assert colour.count == 2
    np.testing.assert_array_equal(read_image(folder / "c.labels.tif"), colour.labels)
    np.testing.assert_array_equal(read_channels(tmp_path / "out" / "c.png")[0], colour.means)
    np.testing.assert_array_equal(
        read_image(folder / "g.labels.tif"), segment(blocks(), 32.0).labels
    )


class Terminal:
    """A standard error that says it is a terminal (a pty may not be at hand
    where the tests run), keeping what is written to it."""

    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return True


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_bar_only_on_a_terminal(tmp_path, monkeypatch, capsys, terminal):
    from vek_srm_tools import cli
    from vek_srm_tools.cli import progress

    # No waiting for a slow run: the bar may show at once. The image is
    # large enough for the engine to report progress.
    monkeypatch.setattr(progress, "PROGRESS_DELAY", 0.0)
    np.save(
        tmp_path / "in.npy",
        np.random.default_rng(6).integers(0, 255, (2000, 2000), dtype=np.uint8),
    )
    argv = ["segment", str(tmp_path / "in.npy"), str(tmp_path / "out.npy")]
    if not terminal:
        assert cli.main(argv) == 0
        assert capsys.readouterr().err == ""
        return
    stream = Terminal()
    monkeypatch.setattr(sys, "stderr", stream)
    assert cli.main(argv) == 0
    text = stream.text
    assert text.startswith("\r[") and "#" in text and "%" in text, repr(text)
    # The bar is wiped at the end: nothing is left on the line.
    assert text.endswith("\r") and text.rsplit("\r", 2)[1].strip() == "", repr(text)


def test_ctrl_c_during_a_single_image_is_one_line_and_writes_nothing(tmp_path, monkeypatch):
    from vek_srm_tools import cli
    from vek_srm_tools.cli import progress

    # Ctrl-C arrives while the bar is up: the engine raises it from its
    # progress checkpoint, as it would from a real SIGINT.
    def interrupted(self, fraction):
        self.shown = True
        raise KeyboardInterrupt

    monkeypatch.setattr(progress, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(progress.Bar, "__call__", interrupted)
    np.save(
        tmp_path / "in.npy",
        np.random.default_rng(7).integers(0, 255, (2000, 2000), dtype=np.uint8),
    )
    stream = Terminal()
    monkeypatch.setattr(sys, "stderr", stream)
    argv = [
        "segment",
        str(tmp_path / "in.npy"),
        str(tmp_path / "out.npy"),
        "--labels",
        str(tmp_path / "labels.tif"),
    ]
    assert cli.main(argv) == 130
    lines = [line for line in stream.text.split("\r")[-1].splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith("vek-srm: interrupted"), repr(stream.text)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]
