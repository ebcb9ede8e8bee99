"""The PNG example and the sample photograph that ship with the project."""

import pathlib
import sys

import numpy as np
import pytest

import reference
import vek_srm
from conftest import run

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import segment_png  # noqa: E402

SAMPLE = ROOT / "data" / "camera.png"


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_png_round_trip(tmp_path, dtype):
    image = np.random.default_rng(3).integers(0, np.iinfo(dtype).max, (5, 9), dtype=dtype)
    segment_png.write_png(tmp_path / "a.png", image)
    back = segment_png.read_png(tmp_path / "a.png")
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, image)


def test_example_segments_the_sample(tmp_path, capsys):
    out = tmp_path / "out.png"
    assert segment_png.main([str(SAMPLE), str(out), "-q", "32"]) == 0
    image = segment_png.read_png(SAMPLE)
    assert image.shape == (512, 512)
    np.testing.assert_array_equal(segment_png.read_png(out), run(vek_srm.SRM2D_u8, image, 32.0))
    assert "512 x 512" in capsys.readouterr().out


def test_example_rejects_what_it_cannot_read(tmp_path, capsys):
    bad = tmp_path / "bad.png"
    bad.write_bytes(b"not a png")
    assert segment_png.main([str(bad), str(tmp_path / "out.png")]) == 1
    assert "not a PNG" in capsys.readouterr().err


@pytest.mark.parametrize("q", [8.0, 32.0])
def test_photograph_crops_match_reference(q):
    """Real image content, in every class (2-D crops, and a stack as a volume)."""
    photo = segment_png.read_png(SAMPLE)
    crop = photo[200:236, 150:190]
    for cls, scale, dtype in [(vek_srm.SRM2D_u8, 1, np.uint8),
                              (vek_srm.SRM2D_u16, 257, np.uint16),
                              (vek_srm.SRM2D_u32, 16843009, np.uint32)]:
        img = crop.astype(dtype) * dtype(scale)
        np.testing.assert_array_equal(run(cls, img, q), reference.segment(img, q))
    volume = np.stack([photo[300:316, 40:60], photo[302:318, 40:60], photo[304:320, 40:60]])
    for cls, scale, dtype in [(vek_srm.SRM3D_u8, 1, np.uint8),
                              (vek_srm.SRM3D_u16, 257, np.uint16),
                              (vek_srm.SRM3D_u32, 16843009, np.uint32)]:
        img = volume.astype(dtype) * dtype(scale)
        np.testing.assert_array_equal(run(cls, img, q), reference.segment(img, q))
