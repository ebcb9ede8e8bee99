"""The command's region table (--table) and region polygons (--polygons),
checked against scikit-image's regionprops on the label image the command
writes beside them, and read back with GDAL's own tools."""

import csv
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from helpers import vek_srm_cli, write_dicom_series
from vek_srm_tools import formats

measure = pytest.importorskip("skimage.measure")
tifffile = pytest.importorskip("tifffile")

UTM = "EPSG:32633"
# A 10 m raster whose top left corner is at (500000, 4600000).
GEOTRANSFORM = (10.0, 0.0, 500000.0, 0.0, -10.0, 4600000.0)


def blocks(shape, seed, top=4):
    """Blocks of six pixels a side, values 0..top-1 times 50, with noise."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, top, tuple(-(-n // 6) for n in shape))
    image = coarse
    for axis in range(len(shape)):
        image = np.repeat(image, 6, axis=axis)
    return image[tuple(slice(0, n) for n in shape)] * 50 + rng.integers(0, 3, shape)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    return {k: np.array([float(r[k]) for r in rows]) for k in rows[0]}


def write_nifti(path):
    nib = pytest.importorskip("nibabel")
    stored = blocks((18, 12, 10), 1).astype(np.int16)
    # Axes permuted and shifted, as a scanner's are: voxel i goes along y.
    affine = np.array([[0, 0, 2.0, -10], [1.5, 0, 0, 5], [0, 0.5, 0, 3], [0, 0, 0, 1]])
    img = nib.Nifti1Image(stored, affine)
    img.header.set_xyzt_units("mm")
    img.header.set_slope_inter(0.5, -100)
    nib.save(img, path)


def write_geotiff(path, nodata=None):
    rasterio = pytest.importorskip("rasterio")
    pixels = blocks((30, 36), 2).astype(np.uint8)
    if nodata is not None:
        pixels[:, :6] = nodata
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        height=pixels.shape[0],
        width=pixels.shape[1],
        count=1,
        dtype="uint8",
        crs=UTM,
        transform=rasterio.Affine(*GEOTRANSFORM),
        nodata=nodata,
    ) as ds:
        ds.write(pixels, 1)


def write_ome(path):
    volume = blocks((6, 24, 30), 3).astype(np.uint16)
    tifffile.imwrite(
        path,
        volume,
        ome=True,
        metadata={
            "axes": "ZYX",
            "PhysicalSizeZ": 2.0,
            "PhysicalSizeY": 0.5,
            "PhysicalSizeX": 0.25,
        },
    )


def write_dicom(folder):
    """A CT series of 4 slices 3 mm apart, 12 bits stored with a rescale."""
    pytest.importorskip("pydicom")
    hu = blocks((4, 16, 18), 6) * 4 - 1000
    stored = (hu + 1024).astype(np.uint16)
    write_dicom_series(folder, stored, (2, 0, 3, 1), rescale=(1, -1024), thickness=3.0)


def write_png(path):
    formats.write(path, formats.Image(blocks((30, 40), 4).astype(np.uint8), "YX"))


def write_float(path):
    np.save(path, blocks((24, 30), 5) * 0.013 - 2.5)


def world_nifti(centroids):
    affine = np.array([[0, 0, 2.0, -10], [1.5, 0, 0, 5], [0, 0.5, 0, 3]])
    return centroids @ affine[:, :3].T + affine[:, 3]


def world_dicom(centroids):
    # Patient coordinates (LPS) turned into RAS+, as NIfTI has them.
    slices, rows, cols = centroids.T
    return np.stack([10 - 0.5 * cols, 20 - 0.6 * rows, -40 + 3.0 * slices], axis=1)


def world_geotiff(centroids):
    rows, cols = centroids[:, 0] + 0.5, centroids[:, 1] + 0.5
    return np.stack([500000 + 10 * cols, 4600000 - 10 * rows], axis=1)


# case, file name, writer, extra arguments, size column, the size of one pixel, the
# unit of the physical columns ("physical" without one), world coordinates
# of pixel centroids (None: no world columns).
FILES = [
    ("NIfTI scaled", "ct.nii.gz", write_nifti, (), "size_mm3", 1.5 * 0.5 * 2.0, "mm", world_nifti),
    ("DICOM series", "ct", write_dicom, (), "size_mm3", 3.0 * 0.6 * 0.5, "mm", world_dicom),
    ("GeoTIFF", "map.tif", write_geotiff, (), "size_m2", 100.0, "m", world_geotiff),
    ("OME-TIFF", "cells.ome.tif", write_ome, (), "size_um3", 2.0 * 0.5 * 0.25, "um", None),
    ("PNG", "photo.png", write_png, (), "size", 1.0, "physical", None),
    ("float --rescale", "heights.npy", write_float, ("--rescale",), "size", 1.0, "physical", None),
]


@pytest.mark.parametrize(
    "case, name, writer, extra, size_column, pixel_size, unit, world",
    FILES,
    ids=[f[0] for f in FILES],
)
def test_table_agrees_with_regionprops_of_the_label_image(
    tmp_path, case, name, writer, extra, size_column, pixel_size, unit, world
):
    source = tmp_path / name
    writer(source)
    labels_path = tmp_path / "labels.tif"
    if name.endswith(".nii.gz"):
        labels_path = tmp_path / "labels.nii.gz"
    suffix = formats.suffix_of(name)
    out = tmp_path / ("out" + {".npy": ".tif", "": ".nii.gz"}.get(suffix, suffix))
    done = vek_srm_cli(
        "segment", source, out, "--labels", labels_path, "--table", tmp_path / "t.csv", *extra
    )
    assert done.returncode == 0, done.stderr
    values = formats.read(source)
    labels = formats.read(labels_path)
    assert labels.axes == values.axes, case
    table = read_csv(tmp_path / "t.csv")
    props = measure.regionprops(labels.pixels.astype(np.int32), intensity_image=values.pixels)
    axes = values.axes
    assert list(table["label"]) == [p.label for p in props], case
    np.testing.assert_array_equal(table["pixels"], [p.area for p in props], err_msg=case)
    np.testing.assert_allclose(table[size_column], table["pixels"] * pixel_size, err_msg=case)
    # The file's own values: scaled NIfTI, the floats before --rescale.
    np.testing.assert_allclose(table["mean"], [p.intensity_mean for p in props], err_msg=case)
    centroids = np.array([p.centroid for p in props])
    spacing = values.spacing or (1.0,) * len(axes)
    for k, axis in enumerate(axes):
        np.testing.assert_array_equal(table[f"min_{axis}"], [p.bbox[k] for p in props], case)
        np.testing.assert_array_equal(
            table[f"max_{axis}"], [p.bbox[k + len(axes)] - 1 for p in props], case
        )
        np.testing.assert_allclose(table[f"centroid_{axis}"], centroids[:, k], err_msg=case)
        np.testing.assert_allclose(
            table[f"centroid_{axis}_{unit}"], centroids[:, k] * spacing[k], err_msg=case
        )
    world_columns = sorted(k for k in table if k.startswith("world_"))
    if world is None:
        assert world_columns == [], case
    else:
        expected = world(centroids)
        names = [f"world_{a}_{unit}" for a in "xyz"[: expected.shape[1]]]
        assert world_columns == names, case
        for k, column in enumerate(names):
            np.testing.assert_allclose(table[column], expected[:, k], err_msg=f"{case} {column}")


def test_a_time_series_has_a_row_per_region_and_time_point_and_parquet_holds_the_same(
    tmp_path,
):
    pytest.importorskip("pyarrow")
    import pyarrow.parquet

    series = np.stack([blocks((24, 30), seed) for seed in (7, 8, 9)]).astype(np.uint8)
    source = tmp_path / "t.tif"
    tifffile.imwrite(source, series, imagej=True, metadata={"axes": "TYX", "finterval": 0.25})
    done = vek_srm_cli(
        "segment", source, tmp_path / "out.tif", "--labels", tmp_path / "labels.tif",
        "--table", tmp_path / "t.csv",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    done = vek_srm_cli("segment", source, tmp_path / "out.tif", "--table", tmp_path / "t.parquet")
    assert done.returncode == 0, done.stderr
    table = read_csv(tmp_path / "t.csv")
    labels = formats.read(tmp_path / "labels.tif").pixels
    for t in range(3):
        rows = table["time"] == t
        props = measure.regionprops(labels[t].astype(np.int32), intensity_image=series[t])
        assert list(table["label"][rows]) == [p.label for p in props], f"time point {t}"
        np.testing.assert_allclose(table["mean"][rows], [p.intensity_mean for p in props])
        np.testing.assert_allclose(table["time_s"][rows], 0.25 * t)
    parquet = pyarrow.parquet.read_table(tmp_path / "t.parquet")
    assert parquet.column_names == list(table)
    for column in table:
        np.testing.assert_array_equal(parquet[column].to_numpy(), table[column], err_msg=column)
    assert parquet.schema.metadata[b"source"] == b"t.tif"


def ogrinfo(path):
    tool = shutil.which("ogrinfo")
    if tool is None:
        pytest.skip("GDAL's ogrinfo (Debian: gdal-bin) is not installed")
    done = subprocess.run(
        [tool, "-al", "-so", str(path)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("suffix", [".gpkg", ".geojson"])
def test_polygons_read_back_with_gdal(tmp_path, suffix):
    pyogrio = pytest.importorskip("pyogrio")
    ogr = pytest.importorskip("osgeo.ogr")
    source = tmp_path / "map.tif"
    write_geotiff(source, nodata=255)
    out = tmp_path / "out"
    out.mkdir()
    polygons = out / f"regions{suffix}"
    done = vek_srm_cli(
        "segment", source, out / "map.tif", "--labels", out / "labels.tif",
        "--table", out / "t.csv", "--polygons", polygons,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    # Nothing beside the outputs: no temporary, no -wal or -shm.
    assert sorted(os.listdir(out)) == sorted(["map.tif", "labels.tif", "t.csv", polygons.name])
    table = read_csv(out / "t.csv")
    labels = formats.read(out / "labels.tif").pixels
    count = int(labels.max())
    assert list(table["label"]) == list(range(1, count + 1))
    summary = ogrinfo(polygons)
    assert f"Feature Count: {count}\n" in summary, summary
    assert "UTM zone 33N" in summary, summary
    info = pyogrio.read_info(polygons)
    assert info["crs"] == UTM, info["crs"]
    assert info["features"] == count
    assert list(info["fields"]) == list(table)
    meta, _, geometry, fields = pyogrio.raw.read(polygons)
    got = dict(zip(meta["fields"], fields))
    np.testing.assert_array_equal(got["label"], table["label"])
    np.testing.assert_array_equal(got["pixels"], table["pixels"])
    np.testing.assert_allclose(got["mean"], table["mean"])
    # Every region's polygons cover its pixels, 100 m² each; the nodata
    # strip (label 0) is in none.
    areas = [ogr.CreateGeometryFromWkb(bytes(g)).GetArea() for g in geometry]
    np.testing.assert_allclose(areas, table["pixels"] * 100.0)
    np.testing.assert_allclose(areas, table["size_m2"])
    lowest_x = min(ogr.CreateGeometryFromWkb(bytes(g)).GetEnvelope()[0] for g in geometry)
    assert lowest_x == pytest.approx(500000 + 6 * 10), "the nodata columns were drawn"


REFUSED = [
    # name, arguments (IN is in.png, a folder "folder"), exit status, message
    ("table is the input", ["in.png", "out.png", "--table", "in.png"], 2, "in.png"),
    ("table is the mask", ["in.png", "out.png", "--mask", "old.csv", "--table", "old.csv"], 2,
     "old.csv"),
    ("suffix", ["in.png", "out.png", "--table", "t.xlsx"], 2, "written as .csv or .parquet"),
    ("polygon suffix", ["in.png", "out.png", "--polygons", "p.shp"], 2,
     "written as .gpkg or .geojson"),
    ("polygons of a folder", ["folder", "outs", "--polygons", "p.gpkg"], 2,
     "--polygons takes a single file, not a folder"),
    ("a table file for a folder", ["folder", "outs", "--table", "t.csv"], 2,
     "t.csv: IN is a folder, so --table names a folder"),
    ("two tables of one name", ["folder", "outs", "--table", "tables"], 2,
     "would both be written to tables/a.csv"),
    ("several Q", ["in.png", "-q", "4,8", "--table", "old.csv"], 2, "takes one Q, not several"),
    ("no CRS", ["in.png", "out.png", "--table", "old.csv", "--polygons", "p.gpkg"], 1,
     "p.gpkg: the image has no coordinate system"),
    ("a volume", ["cells.ome.tif", "out.tif", "--table", "old.csv", "--polygons", "p.gpkg"], 1,
     "no coordinate system"),
]  # fmt: skip


@pytest.mark.parametrize("name, args, status, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refusals_leave_every_file_as_it_was(tmp_path, name, args, status, message):
    write_png(tmp_path / "in.png")
    write_ome(tmp_path / "cells.ome.tif")
    (tmp_path / "folder").mkdir()
    write_png(tmp_path / "folder" / "a.png")
    if name == "two tables of one name":
        write_ome(tmp_path / "folder" / "a.ome.tif")
    (tmp_path / "old.csv").write_text("old\n")
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done = vek_srm_cli("segment", *args, cwd=tmp_path)
    assert done.returncode == status, (name, done.stderr)
    lines = [line for line in done.stderr.splitlines() if line.startswith("vek-srm: error:")]
    assert len(lines) == 1 and message in lines[0], (name, done.stderr)
    after = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert after == before, name


def test_a_folder_batch_writes_each_image_its_table(tmp_path):
    folder = tmp_path / "scans"
    folder.mkdir()
    write_png(folder / "a.png")
    write_ome(folder / "b.ome.tif")
    done = vek_srm_cli("segment", folder, tmp_path / "outs", "--table", tmp_path / "tables")
    assert done.returncode == 0, done.stderr
    assert f"(region tables in {tmp_path / 'tables'})" in done.stdout, done.stdout
    assert sorted(os.listdir(tmp_path / "tables")) == ["a.csv", "b.csv"]
    for name, table in (("a.png", "a.csv"), ("b.ome.tif", "b.csv")):
        single = tmp_path / f"single-{table}"
        done = vek_srm_cli("segment", folder / name, tmp_path / name, "--table", single)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "tables" / table).read_bytes() == single.read_bytes(), name


def test_parquet_without_pyarrow_says_what_to_install(tmp_path):
    write_png(tmp_path / "in.png")
    code = (
        "import sys; sys.modules['pyarrow'] = None\n"
        "from vek_srm_tools.cli import main\n"
        "sys.exit(main(sys.argv[1:]))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, "segment", "in.png", "out.png", "--table", "t.parquet"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert done.returncode == 2, done.stderr
    assert "Debian: python3-pyarrow" in done.stderr and "or write the table as .csv" in done.stderr
    assert not (tmp_path / "out.png").exists()


def test_a_png_is_segmented_without_loading_the_other_formats_libraries(tmp_path):
    write_png(tmp_path / "in.png")
    heavy = ["rasterio", "nibabel", "pydicom", "zarr", "dask", "skimage", "pyarrow", "pyogrio"]
    code = (
        "import sys\n"
        "from vek_srm_tools.cli import main\n"
        "status = main(['segment', 'in.png', 'out.png'])\n"
        f"print(sorted(m for m in {heavy!r} if m in sys.modules))\n"
        "sys.exit(status)"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]", done.stdout
    assert (tmp_path / "out.png").exists()


def test_a_file_naming_two_channels_alike_gets_a_mean_column_for_each(tmp_path):
    # OME-XML allows two channels one name.
    rng = np.random.default_rng(11)
    planes = rng.integers(0, 40, (3, 20, 30)).astype(np.uint8)
    planes[0, :10] += 100
    planes[1, :, :12] += 150
    planes[2, 5:15, 8:20] += 90
    path = tmp_path / "cells.ome.tif"
    tifffile.imwrite(
        path,
        planes,
        ome=True,
        photometric="minisblack",
        metadata={"axes": "CYX", "Channel": {"Name": ["GFP", "GFP", "a b"]}},
    )
    done = vek_srm_cli(
        "segment",
        path,
        tmp_path / "out.ome.tif",
        "--table",
        tmp_path / "t.csv",
        "--labels",
        tmp_path / "labels.tif",
    )
    assert done.returncode == 0, done.stderr
    table = read_csv(tmp_path / "t.csv")
    labels = tifffile.imread(tmp_path / "labels.tif").astype(np.int64)
    means = [k for k in table if k.startswith("mean_")]
    assert means == ["mean_GFP_0", "mean_GFP_1", "mean_a_b"], means
    sizes = np.bincount(labels.ravel())[1:]
    for c, column in enumerate(means):
        sums = np.bincount(labels.ravel(), weights=planes[c].ravel().astype(float))[1:]
        np.testing.assert_allclose(table[column], sums / sizes, err_msg=column)


def test_a_time_step_in_microseconds_names_its_column_in_plain_letters(tmp_path):
    series = np.stack([blocks((12, 16), seed) for seed in (3, 4)]).astype(np.uint8)
    source = tmp_path / "t.ome.tif"
    metadata = {"axes": "TYX", "TimeIncrement": 0.5, "TimeIncrementUnit": "µs"}
    tifffile.imwrite(source, series, ome=True, photometric="minisblack", metadata=metadata)
    done = vek_srm_cli("segment", source, tmp_path / "out.ome.tif", "--table", tmp_path / "t.csv")
    assert done.returncode == 0, done.stderr
    table = read_csv(tmp_path / "t.csv")
    assert list(table)[:2] == ["time", "time_us"], list(table)[:3]
    np.testing.assert_allclose(table["time_us"], 0.5 * table["time"])
