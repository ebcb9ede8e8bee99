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


def test_chunked_quality_scores_one_block_as_the_single_call():
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "chunked_quality.py"),
            "--side",
            "24",
            "--chunks",
            "12,24",
            "--overlaps",
            "0,3",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    rows = [line.split("|")[1:-1] for line in done.stdout.splitlines() if line.startswith("| ")]
    rows = [[cell.strip() for cell in row] for row in rows if row[0].strip()[0].isdigit()]
    # Three volumes, two chunk sizes, two overlaps; one block of 24^3 is the
    # single call itself.
    assert len(rows) == 12
    whole = [row for row in rows if row[0] == "24"]
    assert [(row[2], row[4], row[5]) for row in whole] == [("1", "1.0000", "100.0%")] * 6
