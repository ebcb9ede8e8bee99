"""The vek-srm command, run for real on files the tests write."""

import os
import subprocess
import sys

import numpy as np
import pytest

import vek_srm
from helpers import vek_srm_cli
from vek_srm_tools import SAMPLE, read_image, segment, segmenter_for, write_image

tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")


def photo(dtype=np.uint8, shape=(40, 50), seed=0):
    rng = np.random.default_rng(seed)
    base = np.indices(shape).sum(axis=0) * 3 % 200 + rng.integers(0, 6, shape)
    return (base * (np.iinfo(dtype).max // 255)).astype(dtype)


def expected(image, q=32.0):
    # What the command writes: the function's means (exact region means,
    # truncated), which for grey images have the classes' regions.
    return segment(image, q).means


@pytest.mark.parametrize(
    "suffix, dtype, ndim",
    [
        (".png", np.uint8, 2),
        (".png", np.uint16, 2),
        (".tif", np.uint8, 2),
        (".tif", np.uint16, 2),
        (".tif", np.uint32, 2),
        (".tif", np.uint16, 3),  # multi-page TIFF: a volume
        (".npy", np.uint32, 3),
        (".npy", np.uint8, 2),
    ],
)
def test_round_trip_keeps_bit_depth(tmp_path, suffix, dtype, ndim):
    image = photo(dtype, (40, 50) if ndim == 2 else (4, 20, 30))
    source, target = tmp_path / f"in{suffix}", tmp_path / f"out{suffix}"
    write_image(source, image)
    done = vek_srm_cli("segment", source, target, "-q", "16")
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = read_image(target)
    assert out.dtype == dtype and out.shape == image.shape
    np.testing.assert_array_equal(out, expected(image, 16.0))


def test_jpeg_in_png_out(tmp_path):
    Image.fromarray(photo()).save(tmp_path / "in.jpg", quality=90)
    done = vek_srm_cli("segment", tmp_path / "in.jpg", tmp_path / "out.png")
    assert done.returncode == 0, done.stderr
    decoded = np.asarray(Image.open(tmp_path / "in.jpg"))
    np.testing.assert_array_equal(read_image(tmp_path / "out.png"), expected(decoded))


@pytest.mark.parametrize(
    "dtype, ndim, cls",
    [
        (np.uint8, 2, vek_srm.SRM2D_u8),
        (np.uint16, 2, vek_srm.SRM2D_u16),
        (np.uint32, 2, vek_srm.SRM2D_u32),
        (np.uint8, 3, vek_srm.SRM3D_u8),
        (np.uint16, 3, vek_srm.SRM3D_u16),
        (np.uint32, 3, vek_srm.SRM3D_u32),
        (np.dtype(">u2"), 2, vek_srm.SRM2D_u16),
    ],
)
def test_class_follows_dtype_and_dimensions(dtype, ndim, cls):
    assert segmenter_for(np.zeros((2,) * ndim, dtype)) is cls


@pytest.mark.parametrize(
    "dtype, values, says",
    [
        (np.float32, 1, "float32 pixels need a value range: give --range LO,HI"),
        (
            np.uint64,
            2**40,
            "pixel type uint64 is not supported: accepted are uint8, uint16, "
            "uint32, int8, int16, int32, and float32/64 with --range",
        ),
    ],
)
def test_unsupported_types_are_refused_or_rescaled(tmp_path, dtype, values, says):
    np.save(tmp_path / "in.npy", photo().astype(dtype) * dtype(values))
    done = vek_srm_cli("segment", tmp_path / "in.npy", tmp_path / "out.npy")
    assert done.returncode == 1
    assert says in done.stderr and "--rescale" in done.stderr
    assert "Traceback" not in done.stderr
    done = vek_srm_cli("segment", tmp_path / "in.npy", tmp_path / "out.npy", "--rescale")
    assert done.returncode == 0, done.stderr
    assert np.load(tmp_path / "out.npy").dtype == np.uint16


# Each type the engine lacks, and the type holding the same values.
EXACT = {np.bool_: np.uint8, np.int64: np.int32, np.uint64: np.uint32, np.float16: np.float32}


@pytest.mark.parametrize("dtype", list(EXACT), ids=lambda t: np.dtype(t).name)
def test_types_the_engine_lacks_are_segmented_exactly_where_their_values_fit(tmp_path, dtype):
    """The rule napari always had: bool as uint8, 64-bit integers within 32
    bits as 32-bit ones, float16 as float32 (given a range), values
    unchanged."""
    image = photo() > 128 if dtype is np.bool_ else photo().astype(dtype)
    np.save(tmp_path / "in.npy", image)
    given = {"value_range": (0, 255)} if dtype is np.float16 else {}
    extra = ["--range", "0,255"] if given else []
    done = vek_srm_cli(
        "segment",
        tmp_path / "in.npy",
        tmp_path / "out.npy",
        "--labels",
        tmp_path / "labels.npy",
        *extra,
    )
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(
        np.load(tmp_path / "labels.npy"), segment(image.astype(EXACT[dtype]), **given).labels
    )


def test_signed_pixels_are_segmented_in_their_own_units(tmp_path):
    signed = photo().astype(np.int16) - 100
    np.save(tmp_path / "in.npy", signed)
    done = vek_srm_cli("segment", tmp_path / "in.npy", tmp_path / "out.npy")
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), segment(signed).means)


def test_damaged_file_is_one_line_unless_debugging(tmp_path):
    (tmp_path / "bad.png").write_bytes(b"\x89PNG\r\n\x1a\nnot really")
    done = vek_srm_cli("segment", tmp_path / "bad.png", tmp_path / "out.png")
    assert done.returncode == 1
    assert done.stderr.startswith("vek-srm: error: bad.png: cannot read it")
    assert len(done.stderr.strip().splitlines()) == 1
    done = vek_srm_cli("--debug", "segment", tmp_path / "bad.png", tmp_path / "out.png")
    assert "Traceback" in done.stderr


def test_a_system_error_names_the_file_first(tmp_path):
    # No file can be made in /proc: the error comes from the system, at
    # the write, after the segmentation.
    write_image(tmp_path / "in.png", photo())
    done = vek_srm_cli("segment", tmp_path / "in.png", "/proc/vek-srm-out.png")
    assert done.returncode == 1
    assert done.stderr == "vek-srm: error: /proc/vek-srm-out.png: No such file or directory\n"


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["segment"],
        ["segment", "only-one"],
        ["segment", "a.png", "b.png", "-q", "x"],
        ["nonsense"],
        ["segment", "IN", "OUT", "--jobs", "0"],
        ["segment", "a.png", "b.png", "-q", "0"],
        ["segment", "a.png", "b.png", "-q=-5"],
        ["segment", "a.png", "b.png", "-q", "nan"],
        ["segment", "a.png", "b.png", "-q", "inf"],
        ["segment", "", "b.png"],
    ],
)
def test_usage_errors_exit_2(args):
    done = vek_srm_cli(*args)
    assert done.returncode == 2
    assert "usage:" in done.stderr
    # One prefix, from the subcommands' own checks too.
    assert done.stderr.splitlines()[-1].startswith("vek-srm: error: "), done.stderr


def test_compare_and_stats(tmp_path):
    image = photo()
    write_image(tmp_path / "in.png", image)
    done = vek_srm_cli(
        "segment",
        tmp_path / "in.png",
        tmp_path / "out.png",
        "--compare",
        tmp_path / "cmp.png",
        "--stats",
    )
    assert done.returncode == 0, done.stderr
    picture = np.asarray(Image.open(tmp_path / "cmp.png"))
    assert picture.shape == (40, 3 * 50 + 16, 3)
    seg = segment(image, 32.0)
    lines = done.stdout.splitlines()
    assert lines[0] == f"regions: {seg.count}"
    assert lines[1].startswith("time: ")
    sizes = np.sort(seg.sizes)
    assert lines[2] == (
        f"region size: smallest {sizes[0]}, median {int(np.median(sizes))}, "
        f"largest {sizes[-1]} pixels"
    )
    # Every pixel with a neighbour in another region is outlined over the
    # input, black on light regions and white on dark ones.
    shown, segmented, outlined = (picture[:, i * 58 : i * 58 + 50] for i in range(3))
    edge = np.zeros(seg.labels.shape, bool)
    for axis in (0, 1):
        across = np.diff(seg.labels, axis=axis) != 0
        low = [slice(None)] * 2
        low[axis] = slice(None, -1)
        high = [slice(None)] * 2
        high[axis] = slice(1, None)
        edge[tuple(low)] |= across
        edge[tuple(high)] |= across
    light = segmented[..., 0] >= 128  # grey: the three channels agree
    np.testing.assert_array_equal(outlined[~edge], shown[~edge])
    np.testing.assert_array_equal(outlined[edge & light], 0)
    np.testing.assert_array_equal(outlined[edge & ~light], 255)


def test_compare_outlines_show_on_every_colour(tmp_path):
    colours = np.array(
        [
            (255, 0, 0),
            (0, 255, 0),
            (0, 0, 255),
            (255, 255, 255),
            (0, 0, 0),
            (255, 255, 0),
            (128, 128, 128),
            (0, 255, 255),
            (255, 0, 255),
        ],
        np.uint8,
    )
    # Blocks of 20 pixels, each colour beside several others.
    order = np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8], [5, 0, 3], [2, 6, 1]])
    blocks = np.kron(order, np.ones((20, 20), int))
    image = colours[blocks]
    Image.fromarray(image).save(tmp_path / "in.png")
    done = vek_srm_cli(
        "segment", tmp_path / "in.png", tmp_path / "out.png", "--compare", tmp_path / "cmp.png"
    )
    assert done.returncode == 0, done.stderr
    picture = np.asarray(Image.open(tmp_path / "cmp.png")).astype(int)
    outlined = picture[:, -60:]
    changed = (outlined != image).any(axis=-1)
    # Both sides of every block edge: pixels whose 4-neighbourhood leaves the block.
    padded = np.pad(blocks, 1, mode="edge")
    edge = np.zeros(blocks.shape, bool)
    for dy, dx in ((0, 1), (2, 1), (1, 0), (1, 2)):
        edge |= padded[dy : dy + blocks.shape[0], dx : dx + blocks.shape[1]] != blocks
    np.testing.assert_array_equal(changed, edge)
    luminance = (outlined - image) @ np.array([0.299, 0.587, 0.114])
    assert np.abs(luminance[changed]).min() >= 100


def test_folder_batch_survives_a_bad_file(tmp_path):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    good = {f"im{i}.tif": photo(np.uint16, seed=i) for i in range(3)}
    for name, image in good.items():
        write_image(src / name, image)
    (src / "broken.png").write_bytes(b"garbage")
    (src / "notes.txt").write_text("not an image")
    done = vek_srm_cli("segment", src, dst, "--jobs", "2")
    assert done.returncode == 1
    assert "broken.png" in done.stderr and "3 of 4 images segmented" in done.stdout
    # Not a terminal: the progress comes as plain lines, and the error names
    # the file once.
    assert "\r" not in done.stderr and "4/4 done, 1 failed" in done.stderr
    error = [line for line in done.stderr.splitlines() if "broken.png" in line]
    assert len(error) == 1 and error[0].count("broken.png") == 1, error
    for name, image in good.items():
        np.testing.assert_array_equal(read_image(dst / name), expected(image))
    assert not (dst / "broken.png").exists()


def test_demo_writes_three_pictures(tmp_path):
    done = vek_srm_cli("demo", tmp_path / "demo")
    assert done.returncode == 0, done.stderr
    for name in ("input.png", "segmented.png", "comparison.png", "input.pgm"):
        assert (tmp_path / "demo" / name).stat().st_size > 1000
    pgm = (tmp_path / "demo" / "input.pgm").read_bytes()
    np.testing.assert_array_equal(
        np.frombuffer(pgm[-512 * 512 :], np.uint8).reshape(512, 512), read_image(SAMPLE)
    )
    out = read_image(tmp_path / "demo" / "segmented.png")
    np.testing.assert_array_equal(out, expected(read_image(SAMPLE)))


@pytest.mark.parametrize("name", ["input.png", "comparison.png"])
def test_demo_writes_over_its_own_pictures_only(tmp_path, name):
    folder = tmp_path / "demo"
    assert vek_srm_cli("demo", folder, "-q", "8").returncode == 0
    # Again into the same folder: its own files are replaced.
    again = vek_srm_cli("demo", folder)
    assert again.returncode == 0, again.stderr
    np.testing.assert_array_equal(
        read_image(folder / "segmented.png"), expected(read_image(SAMPLE))
    )
    # A file of the user's under one of its names is never written over.
    (folder / name).write_bytes(b"the user's own")
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    refused = vek_srm_cli("demo", folder)
    assert refused.returncode == 2, refused.stderr
    assert f"{folder / name}: already there and not written by an earlier demo" in refused.stderr
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def test_module_entry_point_and_help():
    done = subprocess.run(
        [sys.executable, "-m", "vek_srm_tools", "segment", "--help"],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0
    assert "--compare" in done.stdout and "--jobs" in done.stdout


def test_version_and_debug_after_the_subcommand(tmp_path):
    done = vek_srm_cli("--version")
    assert done.returncode == 0 and done.stdout.split()[0] == "vek-srm", done.stdout
    assert done.stdout.split()[1][0].isdigit(), done.stdout
    (tmp_path / "bad.png").write_bytes(b"garbage")
    done = vek_srm_cli("segment", "--debug", tmp_path / "bad.png", tmp_path / "out.png")
    assert done.returncode == 1 and "Traceback" in done.stderr


def png_header_only(path, width, height):
    """A PNG that declares its size and holds no pixels."""
    import struct
    import zlib

    def chunk(kind, data):
        return (
            struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        )

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 64))
    )


@pytest.mark.parametrize(
    "case",
    [
        "uint32 into PNG",
        "volume into PNG",
        "compare without a suffix",
        "compare of an empty image",
        "output in a missing folder",
        "unknown output suffix",
        "image beyond the pixel limit",
    ],
)
def test_refused_before_any_work_in_one_line(tmp_path, case):
    source = tmp_path / "in.npy"
    np.save(source, photo(np.uint32))
    out, extra = tmp_path / "out.png", []
    if case == "volume into PNG":
        np.save(source, photo(np.uint8, (3, 10, 10)))
    elif case == "compare without a suffix":
        np.save(source, photo())
        extra = ["--compare", tmp_path / "cmp"]
    elif case == "compare of an empty image":
        np.save(source, np.zeros((0, 5), np.uint8))
        out, extra = tmp_path / "out.npy", ["--compare", tmp_path / "cmp.png"]
    elif case == "output in a missing folder":
        out = tmp_path / "missing" / "out.tif"
    elif case == "unknown output suffix":
        out = tmp_path / "out.bmp"
    elif case == "image beyond the pixel limit":
        source.unlink()
        source = tmp_path / "huge.png"
        png_header_only(source, 20000, 20000)
    done = vek_srm_cli("segment", source, out, *extra)
    assert done.returncode in (1, 2), (case, done.stderr)
    # A usage error comes after the usage text, on a line of its own.
    assert "Traceback" not in done.stderr, case
    lines = done.stderr.splitlines()
    if done.returncode == 2:
        assert lines[0].startswith("usage:"), case
        lines = lines[-1:]
    assert len(lines) == 1 and lines[0].startswith("vek-srm: error: "), (case, done.stderr)
    assert sorted(p.name for p in tmp_path.iterdir()) == [source.name], case
    if case == "image beyond the pixel limit":
        assert "400,000,000 pixels" in lines[0] and "357,913,941" in lines[0], lines


def test_an_internal_error_has_its_own_exit_code(monkeypatch, capsys, tmp_path):
    from vek_srm_tools import cli
    from vek_srm_tools.cli import segment as segment_command

    def broken(*args, **kwargs):
        raise ZeroDivisionError("a fault")

    write_image(tmp_path / "in.png", photo())
    monkeypatch.setattr(segment_command, "segment_file", broken)
    assert cli.main(["segment", str(tmp_path / "in.png"), str(tmp_path / "out.png")]) == 3
    err = capsys.readouterr().err
    assert err.startswith("vek-srm: internal error: ZeroDivisionError: a fault")
    assert len(err.splitlines()) == 1


def test_output_folder_jpeg_as_png_and_hidden_files(tmp_path):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    Image.fromarray(photo()).save(src / "p.jpg", quality=90)
    write_image(src / "q.tif", photo(np.uint16))
    (src / "._q.tif").write_bytes(b"resource fork")
    (src / ".hidden.png").write_bytes(b"not for us")
    done = vek_srm_cli("segment", src, dst)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in dst.iterdir()) == ["p.png", "q.tif"]
    decoded = np.asarray(Image.open(src / "p.jpg"))
    np.testing.assert_array_equal(read_image(dst / "p.png"), expected(decoded))
    # A single file into an existing folder: under its own name, JPEG as PNG.
    single = tmp_path / "single"
    single.mkdir()
    done = vek_srm_cli("segment", src / "p.jpg", single)
    assert done.returncode == 0, done.stderr
    assert [p.name for p in single.iterdir()] == ["p.png"]
    # An explicit JPEG output is written, with a notice that it is lossy.
    done = vek_srm_cli("segment", src / "q.tif", tmp_path / "q.jpg", "--rescale")
    assert "JPEG is lossy" in done.stderr


def test_jpeg_and_png_of_one_name_are_refused_in_a_folder(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    Image.fromarray(photo()).save(src / "p.jpg")
    write_image(src / "p.png", photo())
    done = vek_srm_cli("segment", src, tmp_path / "out")
    assert done.returncode == 2
    assert "p.jpg" in done.stderr and "p.png" in done.stderr
    assert not (tmp_path / "out").exists()


@pytest.fixture
def scene(tmp_path):
    """A folder with one image, an empty folder and a file beside them."""
    (tmp_path / "in").mkdir()
    (tmp_path / "empty").mkdir()
    write_image(tmp_path / "in" / "a.png", photo())
    write_image(tmp_path / "a.png", photo())
    return tmp_path


@pytest.mark.parametrize(
    "args, message",
    [
        (["nosuchdir/", "out"], "nosuchdir/: no such folder"),
        (["missing.png", "out.png"], "missing.png: no such file"),
        (["missing", "out"], "missing: no such file or folder"),
        (["a.png", "out.png", "--mask", "nomask.png"], "nomask.png: no such file for --mask"),
        (["in", "out", "--stats"], "--stats takes a single file, not a folder"),
        (["in", "out", "--compare", "c.png"], "--compare takes a single file, not a folder"),
        (["empty", "out"], "empty: no images found"),
        (["a.png"], "OUT is missing: name the file or folder to write to"),
        (["a.png", "-q", "8"], "OUT is missing"),
        (["a.png", "out.png", "-q", "4,8"], "several values of Q (4, 8) make a table, not a file"),
        (["a.png", "out.png", "-q", "4", "-q", "8"], "several values of Q (4, 8) make a table"),
        (["in", "-q", "4,8"], "a table of several Q takes a single file, not a folder"),
        (["a.png", "-q", "4,8", "--compare", "c.png"], "--compare goes with one Q"),
        (["a.png", "--regions", "5", "--labels", "l.tif"], "--labels needs OUT to write to"),
        (["a.png", "--regions", "5", "--table", "t.csv"], "--table needs OUT to write to"),
        (["a.png", "--regions", "5", "--polygons", "p.gpkg"], "--polygons needs OUT to write"),
        (["a.png", "-q", "4,8", "--table", "t.csv"], "--table takes one Q, not several"),
        (
            ["a.png", "-q", "4,8", "--table", "t.csv", "--polygons", "p.gpkg"],
            "--table and --polygons take one Q, not several",
        ),
        (
            ["a.png", "out.png", "--range", "p1,p101"],
            "argument --range: --range: a percentile is p0 to p100, got 'p101'",
        ),
        (
            ["a.png", "out.png", "--range", "p9,p1"],
            "argument --range: --range: the low percentile must be below the high one",
        ),
        (
            ["a.png", "out.png", "--range", "p1"],
            "argument --range: --range takes LO,HI, two numbers or percentiles as p0.5,p99.5",
        ),
        (
            ["a.png", "out.png", "--range", "px,9"],
            "argument --range: --range takes LO,HI, two numbers or percentiles",
        ),
        (["a.png", "out.png", "--range", "p1,inf"], "argument --range: --range needs finite"),
        (["a.png", "out.png", "--channel", "2,-1"], "argument --channel: --channel counts from 0"),
        (
            ["a.png", "out.png", "--channel", "2,x"],
            "argument --channel: --channel takes a channel number from 0, or several as 3,2,1",
        ),
        (["a.png", "out.png", "-q", "8", "--regions", "5"], "give -q or --regions, not both"),
        (["a.png", "out.png", "-q", "4,x"], "argument -q: Q must be a number, got 'x'"),
        (
            ["a.png", "out.png", "--regions", "0"],
            "argument --regions: at least 1 is needed, got 0",
        ),
        (["a.png", "out.png", "--min-size", "x"], "argument --min-size: a whole number is needed"),
        (
            ["a.png", "out.png", "--min-size", str(2**63)],
            f"argument --min-size: must be at most 2^63 - 1 ({2**63 - 1}), got {2**63}",
        ),
        (
            ["a.png", "out.png", "--regions", "9" * 30],
            f"argument --regions: must be at most 2^63 - 1 ({2**63 - 1}), got {'9' * 30}",
        ),
        (["a.png", "out.png", "--levels", "9" * 30], "argument --levels: --levels must be from 2"),
        (["a.png", "out.png", "--range", "-8e307,1.7e308"], "argument --range: --range needs"),
        (["a.png", "out.png", "--range", "0,1e999"], "argument --range: --range needs"),
        (["a.png", "out.png", "--jobs", "-" + "9" * 30], "argument --jobs: --jobs must be"),
        (["in", "out", "--mask", "out/a.png"], "out/a.png: no such file for --mask"),
        (["a.png", "out.png", "--nonsense"], "unrecognized arguments: --nonsense"),
    ],
)
def test_nothing_done_is_a_usage_error_in_plain_words(scene, args, message):
    before = sorted(p.relative_to(scene) for p in scene.rglob("*"))
    done = vek_srm_cli("segment", *args, cwd=scene)
    assert done.returncode == 2, (args, done.stderr)
    lines = done.stderr.splitlines()
    assert lines[0].startswith("usage: vek-srm"), done.stderr
    assert len(lines) == 2 or lines[-2].startswith(" "), done.stderr  # usage, then one line
    assert lines[-1].startswith(f"vek-srm: error: {message}"), done.stderr
    assert sorted(p.relative_to(scene) for p in scene.rglob("*")) == before, args


# (case, the image, arguments, exit code, the error or None): values at
# the ends of what each option takes are carried out, or refused in one
# line, never an internal error.
EXTREMES = [
    ("--jobs huge", "grey", ["--jobs", "9" * 30], 0, None),
    ("--min-size 2^63 - 1", "grey", ["--min-size", str(2**63 - 1)], 0, None),
    ("--regions 2^63 - 1", "grey", ["--regions", str(2**63 - 1)], 0, None),
    ("--nodata inf", "grey", ["--nodata", "inf"], 0, None),
    ("--nodata nan", "grey", ["--nodata", "nan"], 0, None),
    ("--nodata beyond float", "colour", ["--nodata", "-1e999"], 0, None),
    ("--levels 2^32", "grey", ["--levels", str(2**32)], 0, None),
    ("-q tiny", "grey", ["-q", "1e-320"], 0, None),
    ("-q huge", "grey", ["-q", "1e308"], 0, None),
    ("--range huge", "floats", ["--range", "-1e307,1e308", "--levels", str(2**32)], 0, None),
    ("--range tiny", "floats", ["--range", "0,5e-324"], 1, "in.npy: the values run from"),
    (
        "--channel huge",
        "colour",
        ["--channel", "9" * 30],
        1,
        f"in.npy: --channel {'9' * 30}: the image has 3 channels, 0 to 2",
    ),
]


@pytest.mark.parametrize(
    "kind, args, code, error", [c[1:] for c in EXTREMES], ids=[c[0] for c in EXTREMES]
)
def test_extreme_arguments_are_carried_out_or_refused_in_one_line(
    tmp_path, kind, args, code, error
):
    picture = {
        "grey": photo(),
        "colour": np.stack([photo(), photo(seed=1), photo(seed=2)], axis=-1),
        "floats": photo().astype(np.float64) / 7,
    }[kind]
    np.save(tmp_path / "in.npy", picture)
    done = vek_srm_cli("segment", "in.npy", "out.npy", *args, cwd=tmp_path)
    assert done.returncode == code, done.stderr
    if error is None:
        assert np.load(tmp_path / "out.npy").shape == picture.shape
    else:
        assert done.stderr.startswith(f"vek-srm: error: {error}"), done.stderr
        assert len(done.stderr.splitlines()) == 1, done.stderr


def test_rescale_of_values_spanning_more_than_the_largest_float(tmp_path):
    values = np.zeros((6, 8))
    values[:, 3:6] = 1.7e308
    values[:, 6:] = -1.7e308
    np.save(tmp_path / "in.npy", values)
    done = vek_srm_cli("segment", "in.npy", "out.npy", "--rescale", "--stats", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert "regions: 3" in done.stdout, done.stdout
    np.testing.assert_array_equal(np.unique(np.load(tmp_path / "out.npy")), [0, 32768, 65535])


def test_the_progress_bar_never_goes_back(monkeypatch):
    import io

    from vek_srm_tools.cli import progress

    monkeypatch.setattr(progress, "PROGRESS_DELAY", 0.0)
    stream = io.StringIO()
    bar = progress.Bar(stream)
    for fraction in (0.2, 0.5, 0.3, 0.45, 0.8, 1.2):
        bar(fraction)
    shown = [int(part.split()[-1].rstrip("%")) for part in stream.getvalue().split("\r")[1:]]
    assert shown == [20, 50, 50, 50, 80, 100]


def test_several_q_print_a_table_and_write_nothing(tmp_path):
    image = photo(np.uint16, (50, 60), seed=3)
    write_image(tmp_path / "a.tif", image)
    done = vek_srm_cli("segment", "a.tif", "-q", "4,64", "-q", "0.5", "-q", "16", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["Q", "regions"]
    rows = [line.split() for line in lines[1:-1]]
    assert rows == [[f"{q:g}", str(segment(image, q).count)] for q in (4, 64, 0.5, 16)]
    assert lines[-1].startswith("time: ") and "for 4 values of Q" in lines[-1]
    assert os.listdir(tmp_path) == ["a.tif"]


@pytest.mark.parametrize("points", [3, 10], ids=["a column per time point", "totals"])
def test_several_q_on_a_time_series(tmp_path, points):
    import tifffile

    from vek_srm_tools.segmentation.series import series_levels

    series = np.stack([photo(np.uint16, (30, 40), seed=t) * (t + 1) for t in range(points)])
    tifffile.imwrite(tmp_path / "t.tif", series, imagej=True, metadata={"axes": "TYX"})
    done = vek_srm_cli("segment", "t.tif", "-q", "4,64", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    levels = series_levels(series)
    counts = [[segment(frame, q, levels=levels).count for frame in series] for q in (4, 64)]
    lines = done.stdout.splitlines()
    rows = [line.split() for line in lines[1:-1]]
    if points <= 8:
        assert lines[0].split() == ["Q"] + [f"t={t}" for t in range(points)]
        assert rows == [[f"{q:g}"] + [str(c) for c in row] for q, row in zip((4, 64), counts)]
    else:
        assert lines[0].split() == ["Q", "regions", "fewest", "most"]
        assert rows == [
            [f"{q:g}", str(sum(row)), str(min(row)), str(max(row))]
            for q, row in zip((4, 64), counts)
        ]
    assert "sorted once per time point" in lines[-1]


@pytest.mark.parametrize(
    "options, call",
    [
        (["--regions", "12"], dict(regions=12)),
        (["--min-size", "6"], dict(q=32.0, min_size=6)),
        (["-q", "64", "--min-size", "20"], dict(q=64.0, min_size=20)),
        (["--regions", "5", "--min-size", "30"], dict(regions=5, min_size=30)),
    ],
)
@pytest.mark.parametrize("where", ["file", "folder"])
def test_regions_and_smallest_size(tmp_path, options, call, where):
    src = tmp_path / "in"
    src.mkdir()
    pictures = {f"p{i}.png": photo(seed=i) for i in range(2)}
    for name, image in pictures.items():
        write_image(src / name, image)
    if where == "file":
        done = vek_srm_cli("segment", src / "p0.png", tmp_path / "p0.png", *options)
        del pictures["p1.png"]
        out = tmp_path
    else:
        done = vek_srm_cli("segment", src, tmp_path / "out", "--jobs", "2", *options)
        out = tmp_path / "out"
    assert done.returncode == 0, done.stderr
    notices = sorted(line for line in done.stderr.splitlines() if " done" not in line)
    expected = []
    for name, image in pictures.items():
        seg = segment(image, **call)
        np.testing.assert_array_equal(read_image(out / name), seg.means, name)
        if "regions" in call:
            expected.append(
                f"{name}: Q = {seg.q:.4g} gives {seg.count:,} region{'s' * (seg.count != 1)} "
                f"(asked for {call['regions']})"
            )
    assert notices == sorted(expected)
