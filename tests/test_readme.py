"""The README's and the Python page's examples run as they stand, right
after the demo, and print what their comments say; what they import comes
with the demo's toolchain. The napari page's script and its headless
recipe run too, under a virtual display as the napari tests do."""

import ast
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from helpers import COMMAND

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", ROOT / "docs" / "python.md"]


def blocks(page, language):
    return re.findall(rf"```{language}\n(.*?)```", page.read_text(), re.S)


PYTHON = [
    pytest.param(code, id=f"{page.name}-{i}")
    for page in PAGES
    for i, code in enumerate(blocks(page, "python"), 1)
]


def run_python(code, cwd):
    (cwd / "example.py").write_text(code)
    done = subprocess.run(
        [sys.executable, "example.py"], cwd=cwd, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_first_block_is_the_two_commands():
    assert blocks(ROOT / "README.md", "sh")[0] == "bash scripts/demo\nbash scripts/test\n"


def function_prints_what_its_comments_say(out, _):
    assert out[0] == "2"
    assert out[1] == "[1 1 1] [6000 6000]"
    assert out[2] == "[  0. 200.]"
    assert out[3].startswith("1 6000.0 ") and out[4].startswith("2 6000.0 ")
    assert out[5].startswith("2 [[150.   0.   0.]")


def classes_segment_the_sample(out, _):
    shape, dtype, count = out[0].rsplit(" ", 2)
    assert (shape, dtype) == ("(512, 512)", "uint8") and int(count) > 2


def dask_segments_both_files(out, cwd):
    from vek_srm_tools import SAMPLE, read_image, segment

    assert len(out) == 2 and all(line.endswith(" done") for line in out), out
    assert sorted(p.name for p in (cwd / "out").iterdir()) == ["camera.png", "ramp.tif"]
    for source, result in ((SAMPLE, "camera.png"), (cwd / "ramp.tif", "ramp.tif")):
        np.testing.assert_array_equal(
            read_image(cwd / "out" / result), segment(read_image(source), 32.0).means
        )


def chunked_matches_the_single_call(out, _):
    assert out == ["2 [131072 131072]", "True"]


# What an example prints, for the examples that say what they print: found
# by a line of their code.
CHECKS = {
    "seg = segment(image, q=32)": function_prints_what_its_comments_say,
    "vek_srm.SRM2D_u8(image, Q=32)": classes_segment_the_sample,
    "segment_files(": dask_segments_both_files,
    "segment_chunked(store": chunked_matches_the_single_call,
}


@pytest.mark.parametrize("code", PYTHON)
def test_python_block_runs(code, tmp_path):
    out = run_python(code, tmp_path)
    assert out, "the example prints what it shows"
    for marker, check in CHECKS.items():
        if marker in code:
            check(out, tmp_path)


def test_every_check_finds_its_example():
    every = "".join(p.values[0] for p in PYTHON)
    assert [m for m in CHECKS if m not in every] == []


def test_command_block_runs_after_the_demo(tmp_path):
    # The checkout as the demo leaves it, with scripts/run standing for
    # what it runs: the command installed beside this interpreter.
    demo = subprocess.run(
        [str(COMMAND), "demo", "build/demo"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert demo.returncode == 0, demo.stderr
    (tmp_path / "scripts").mkdir()
    (tmp_path / "scripts" / "run").write_text('#!/bin/sh\nexec "$@"\n')
    (tmp_path / "scripts" / "run").chmod(0o755)
    code = blocks(ROOT / "README.md", "sh")[1]
    env = dict(os.environ, PATH=f"{COMMAND.parent}{os.pathsep}{os.environ['PATH']}")
    done = subprocess.run(
        ["bash", "-e", "-c", code],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    for name in re.findall(r"build/demo/\S+", code):
        assert (tmp_path / name).is_file(), name


def test_cpp_block_installs_the_engine_and_runs_the_example(tmp_path):
    # What the block reads of the checkout, copied, the demo's photograph,
    # and a home of its own for the installed headers.
    shutil.copy(ROOT / "CMakeLists.txt", tmp_path)
    shutil.copytree(ROOT / "src" / "engine", tmp_path / "src" / "engine")
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    demo = subprocess.run(
        [str(COMMAND), "demo", "build/demo"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert demo.returncode == 0, demo.stderr
    code = blocks(ROOT / "README.md", "sh")[2]
    assert "segment_pgm" in code
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    # The sanitizer run preloads its runtime into Python; the compilers and
    # the example need none of it.
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(
        ["bash", "-e", "-c", code],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "home" / ".local" / "include" / "vek_srm" / "srm.hpp").is_file()
    assert "512 x 512" in done.stdout and "regions at Q = 32" in done.stdout

    import vek_srm
    from vek_srm_tools import SAMPLE, read_image

    sample = read_image(SAMPLE)
    expected = vek_srm.SRM2D_u8(sample, 32.0)
    expected.segment()
    data = (tmp_path / "build" / "demo" / "q32.pgm").read_bytes()
    # The header's fields, then one byte per pixel (which may itself read as
    # white space, so it is not split off).
    assert data.split(maxsplit=4)[:4] == [b"P5", b"512", b"512", b"255"]
    np.testing.assert_array_equal(
        np.frombuffer(data[-512 * 512 :], np.uint8).reshape(512, 512), expected.get_result()
    )


def demo_packages():
    text = (ROOT / "scripts" / "env").read_text()
    return set(re.search(r"^packages=\((.*?)\)", text, re.S | re.M).group(1).split())


def imported_modules(code):
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return names - set(sys.stdlib_module_names) - {"vek_srm", "vek_srm_tools"}


def test_examples_import_only_what_the_demos_toolchain_has():
    # A second toolchain root with the demo's packages alone would take
    # minutes per run; the package that provides each module tells the same.
    if shutil.which("dpkg") is None:
        pytest.skip("no dpkg here to say which package provides a module")
    wanted = demo_packages()
    modules = set().union(*(imported_modules(c) for page in PAGES for c in blocks(page, "python")))
    assert "skimage" in modules  # the look-up below is really made
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    for name in sorted(modules):
        located = importlib.util.find_spec(name)
        assert located is not None, f"{name} is not installed"
        where = (
            located.origin
            if located.origin not in (None, "namespace")
            else list(located.submodule_search_locations)[0]
        )
        found = subprocess.run(["dpkg", "-S", where], capture_output=True, text=True, env=env)
        assert found.returncode == 0, f"{name} ({where}) comes with no Debian package"
        # "python3-numpy: /usr/lib/...", or "pkg:amd64, other: /dir" for a folder.
        owners = {
            o.strip().split(":")[0]
            for line in found.stdout.splitlines()
            for o in line.split(": ")[0].split(",")
        }
        assert owners & wanted, (
            f"{name} comes with {owners}, not in the demo's list in scripts/env"
        )


NAPARI_PAGE = ROOT / "docs" / "napari.md"


def needs_a_display():
    pytest.importorskip("napari", reason="the napari page's examples need napari")
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        pytest.skip("napari needs a display (run under xvfb-run)")


def said_in_comments(code):
    """What the print() lines of an example say they print, in order."""
    return [line.split("  # ", 1)[1] for line in code.splitlines() if line.startswith("print(")]


# napari.run() waits for the window to be closed: here the event loop ends
# half a second into it, as if the user had closed the window then.
CLOSES_THE_WINDOW = """\
import napari as _napari
from qtpy.QtCore import QTimer as _QTimer

_run = _napari.run


def _run_and_close(**options):
    _QTimer.singleShot(500, _napari.qt.get_qapp().quit)
    _run(**options)


_napari.run = _run_and_close
"""


def test_napari_page_script_shows_the_labels_it_says(tmp_path):
    needs_a_display()
    code = next(c for c in blocks(NAPARI_PAGE, "python") if "napari.run()" in c)
    assert said_in_comments(code), "the script prints what it shows"
    assert run_python(CLOSES_THE_WINDOW + code, tmp_path) == said_in_comments(code)


def test_napari_page_headless_recipe_saves_the_picture(tmp_path):
    # The recipe as written, from a folder outside the checkout, through
    # scripts/run (~/vek_srm standing for the checkout), on the script the
    # page gives.
    needs_a_display()
    if shutil.which("xvfb-run") is None:
        pytest.skip("no xvfb-run here")
    recipe = next(c for c in blocks(NAPARI_PAGE, "sh") if "xvfb-run" in c)
    name = re.search(r"python (\S+\.py)", recipe).group(1)
    script = next(c for c in blocks(NAPARI_PAGE, "python") if c.startswith(f"# {name}:"))
    (tmp_path / name).write_text(script)
    command = recipe.replace("~/vek_srm", str(ROOT))
    if not os.path.isdir("/tmp/.X11-unix"):
        # The X server would make that shared folder, owned by whoever runs
        # the tests (see scripts/test): Linux's abstract socket alone.
        command = command.replace('-s "-screen', '-s "-nolisten unix -screen')
    env = {k: v for k, v in os.environ.items() if k not in ("VEK_SRM_IN_ENV", "LD_PRELOAD")}
    done = subprocess.run(
        ["bash", "-e", "-c", command],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-len(said_in_comments(script)) :] == said_in_comments(script)
    from PIL import Image

    with Image.open(tmp_path / "regions.png") as picture:
        assert picture.size == (1280, 720)
