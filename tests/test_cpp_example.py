"""The C++ examples, built against the engine as `cmake --install` installs
it, segment exactly as the modules do."""

import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import vek_srm

ROOT = pathlib.Path(__file__).resolve().parent.parent


def cmake(*args, cwd=None):
    env = dict(os.environ)
    # The sanitizer run preloads its runtime into Python; the compilers and
    # the example need none of it.
    env.pop("LD_PRELOAD", None)
    subprocess.run(["cmake", *args], check=True, cwd=cwd, env=env, stdout=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    if shutil.which("cmake") is None:
        pytest.fail("cmake is needed to build the C++ example")
    work = tmp_path_factory.mktemp("cpp")
    prefix = work / "prefix"
    cmake("-S", str(ROOT), "-B", str(work / "engine"), "-DVEK_SRM_PYTHON=OFF")
    cmake("--install", str(work / "engine"), "--prefix", str(prefix))
    assert (prefix / "include" / "vek_srm" / "srm.hpp").exists()
    cmake(
        "-S", str(ROOT / "examples"), "-B", str(work / "example"), f"-DCMAKE_PREFIX_PATH={prefix}"
    )
    cmake("--build", str(work / "example"))
    return work / "example" / "segment_pgm"


def write_pgm(path, image):
    top = 255 if image.dtype == np.uint8 else 65535
    with open(path, "wb") as f:
        f.write(f"P5\n# made by the tests\n{image.shape[1]} {image.shape[0]}\n{top}\n".encode())
        f.write(image.astype(">u2" if top > 255 else "u1").tobytes())


def read_pgm(path, dtype):
    data = pathlib.Path(path).read_bytes()
    magic, width, height, top, pixels = data.split(maxsplit=4)
    assert magic == b"P5"
    return (
        np.frombuffer(pixels, ">u2" if int(top) > 255 else "u1")
        .reshape(int(height), int(width))
        .astype(dtype)
    )


@pytest.mark.parametrize(
    "cls, dtype", [(vek_srm.SRM2D_u8, np.uint8), (vek_srm.SRM2D_u16, np.uint16)]
)
def test_example_segments_like_the_module(example, tmp_path, cls, dtype):
    from vek_srm_tools import SAMPLE, read_image

    image = read_image(SAMPLE)[100:300, 150:400].astype(dtype)
    if dtype == np.uint16:
        image = image * np.uint16(257)
    write_pgm(tmp_path / "in.pgm", image)
    out = subprocess.run(
        [str(example), str(tmp_path / "in.pgm"), str(tmp_path / "out.pgm"), "16"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    s = cls(image, 16.0)
    s.segment()
    np.testing.assert_array_equal(read_pgm(tmp_path / "out.pgm", dtype), s.get_result())
    assert " regions at Q = 16 " in out


def test_example_names_the_file_it_cannot_read(example, tmp_path):
    (tmp_path / "bad.pgm").write_bytes(b"P2\n1 1\n255\n0\n")
    r = subprocess.run(
        [str(example), str(tmp_path / "bad.pgm"), str(tmp_path / "out.pgm")],
        capture_output=True,
        text=True,
    )
    assert r.returncode == 1
    assert "bad.pgm" in r.stderr and not (tmp_path / "out.pgm").exists()


def test_region_means_prints_what_the_function_gives(example):
    from vek_srm_tools import segment

    source = (ROOT / "examples" / "region_means.cpp").read_text()
    # The C++ page shows the program as it stands here.
    page = (ROOT / "docs" / "cpp.md").read_text()
    assert "\n".join("    " + line if line else "" for line in source.splitlines()) in page
    rows = re.search(r"pixels\{(.*?)\};", source, re.S).group(1)
    pixels = np.array(
        [int(v) for v in re.findall(r"\d+", rows.replace("//", ""))], np.uint8
    ).reshape(4, 6)
    seg = segment(pixels, 16)
    out = subprocess.run(
        [str(example.parent / "region_means"), "16"], check=True, capture_output=True, text=True
    ).stdout.splitlines()
    assert [[int(v) for v in line.split()] for line in out[:4]] == seg.labels.tolist()
    assert len(out) == 4 + seg.count
    for label, line in enumerate(out[4:], 1):
        size, mean = re.fullmatch(rf"region {label}: (\d+) pixels, mean (\S+)", line).groups()
        assert int(size) == seg.sizes[label - 1]
        assert float(mean) == seg.region_means[label - 1]
