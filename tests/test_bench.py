"""The benchmark's baseline is the straightforward design: it must give the
same bits as the module. The benchmark checks that on every case; here it
runs once on small images (its timings are not looked at)."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_benchmark_baseline_agrees_with_the_module():
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "run.py"),
            "--quick",
            "--runs",
            "1",
            "--no-others",
            "--no-memory",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert "MISMATCH" not in done.stderr
    assert "| photo 0.3 MP | SRM2D_u8 |" in done.stdout


def test_function_benchmark_runs_and_checks_the_class():
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "run.py"),
            "--function",
            "--quick",
            "--runs",
            "1",
            "--no-others",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert "| segment(), RGB |" in done.stdout
    assert "| regions=1000 |" in done.stdout


def test_regions_benchmark_times_every_target_against_one_q():
    done = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--regions", "--quick", "--runs", "1"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    for photo in ("camera.png 512 x 512", "grey photo 1024 x 1024"):
        for case in ("one Q", "regions=10", "regions=100", "regions=1000", "regions=10000"):
            assert f"| {photo} | {case} |" in done.stdout, f"{photo} {case}: {done.stdout}"


def test_peers_benchmark_checks_the_engines_and_times_every_method():
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "run.py"),
            "--peers",
            "--quick",
            "--runs",
            "1",
            "--no-memory",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert "MISMATCH" not in done.stderr
    for row in (
        "| vek_srm_tools.segment() | ",
        "| vek_srm.SRM3D_u16 | ",
        "| baseline (the straightforward design) | ",
        "| scikit-image slic | ",
        "| OpenCV GraphSegmentation, slice by slice | ",
        "| volume 0.0 M | merge pass |",
    ):
        assert row in done.stdout, row


def test_napari_benchmark_runs_and_checks_the_widget():
    import os

    import pytest

    pytest.importorskip("napari", reason="the napari benchmark needs napari")
    if not os.environ.get("DISPLAY"):
        pytest.skip("napari needs a display (run under xvfb-run)")
    done = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "run.py"), "--napari", "--quick", "--runs", "1"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert "MISMATCH" not in done.stderr
    for name in ("grey (512, 512)", "colour (512, 512, 3)", "6-band (6, 512, 512)", "volume"):
        assert f"| {name}" in done.stdout, name


def test_startup_benchmark_runs_the_launcher_and_prints_its_table(tmp_path):
    # Its figures are not looked at: the start-up target holds on an idle
    # machine, which a test run is not.
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "startup.py"),
            "--runs",
            "1",
            "--folder",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    for row in ("| vek-srm --version |", "| vek-srm segment, 64 x 64 PNG |"):
        assert row in done.stdout, done.stdout


def test_chunked_benchmark_runs_and_checks_its_results(tmp_path):
    import pytest

    pytest.importorskip("distributed", reason="the chunked benchmark needs a Dask cluster")
    pytest.importorskip("zarr", reason="the chunked benchmark keeps its volumes in zarr")
    pytest.importorskip("psutil", reason="the chunked benchmark samples memory with psutil")
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "run.py"),
            "--chunked",
            "--runs",
            "1",
            "--chunked-side",
            "64",
            "--chunked-size",
            "0.002",
            "--chunked-block",
            "64",
            "--chunked-folder",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    for row in ("| segment(), one call |", "| segment_chunked, 2 workers |", "workers lost: 0"):
        assert row in done.stdout, row
    assert (tmp_path / "labels-128.zarr").is_dir()
