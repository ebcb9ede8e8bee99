"""scripts/env as a user meets it: paths the toolchain root cannot see are
refused before any work, the caller's variables that the programs read
(and no others) reach the root, the vek-srm launcher works from another
folder and goes with --remove, which also takes what the README's steps
left in the home folder, a host that lacks part of the toolchain is told
which packages, and scripts/run napari without a display says what to do."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
ENV = ROOT / "scripts" / "env"


# Variables that would lead scripts/env out of a test's own folders: its
# HOME stands for the user's, and the XDG folders would be the real ones.
LEAKS = ("LD_PRELOAD", "VEK_SRM_IN_ENV", "VEK_SRM_TOOLCHAIN")
LEAKS += ("XDG_BIN_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in LEAKS}
    env.update(extra)
    return env


@pytest.fixture
def no_root(tmp_path):
    """An environment in which scripts/env gets past its checks but can build
    no root: mmdebstrap, unshare and apt-get fail with status 99."""
    fake = tmp_path / "fake-bin"
    fake.mkdir()
    for name in ("mmdebstrap", "unshare", "apt-get"):
        (fake / name).write_text("#!/bin/sh\nexit 99\n")
        (fake / name).chmod(0o755)
    return clean_env(
        PATH=f"{fake}:{os.environ['PATH']}", VEK_SRM_ROOT=str(tmp_path / "no-root" / "forky")
    )


@pytest.mark.parametrize(
    "cwd, args, refused",
    [
        ("tmp", ["/usr/local/out.png"], "/usr/local/out.png is in /usr"),
        ("tmp", ["--labels=/etc/labels.tif"], "/etc/labels.tif is in /etc"),
        ("tmp", ["link/out.png"], "link/out.png (that is /usr/lib/out.png) is in /usr"),
        ("tmp", ["../../../../../../var/out.png"], "is in /var"),
        ("tmp", ["/no-such-top-folder/out.png"], "there is no folder /no-such-top-folder"),
        ("/usr", ["out.png"], "the current folder /usr is a system folder"),
        ("tmp", ["out.png", "sub/out.png", "-q", "8", str(ROOT / "README.md")], None),
    ],
    ids=[
        "usr-local",
        "option-value",
        "symlink",
        "relative",
        "missing-top-folder",
        "system-cwd",
        "visible",
    ],
)
def test_paths_the_root_cannot_see_are_refused_before_any_work(
    tmp_path, no_root, cwd, args, refused
):
    (tmp_path / "link").symlink_to("/usr/lib")
    done = subprocess.run(
        [str(ENV), "--root", "--here", "true", *args],
        env=no_root,
        cwd=tmp_path if cwd == "tmp" else cwd,
        capture_output=True,
        text=True,
        timeout=60,
    )
    if refused is None:
        # Past the check, on to building the root, which cannot happen here.
        assert done.returncode != 2 and "toolchain root" in done.stderr, done.stderr
    else:
        assert done.returncode == 2, done.stderr
        assert refused in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert not (tmp_path / "no-root").exists() or refused is None


def listed_packages():
    text = ENV.read_text()
    lists = re.findall(r"^(?:full_)?packages=\((.*?)\)", text, re.S | re.M)
    return sorted({word for body in lists for word in body.split() if not word.startswith("#")})


@pytest.fixture
def entered(tmp_path):
    """An environment in which scripts/env finds a complete root and enters
    it through a stand-in for unshare, which writes the command line it was
    given (NUL-separated) to a file and returns; the file's path too."""
    fake = tmp_path / "fake-bin"
    fake.mkdir()
    record = tmp_path / "entered"
    (fake / "unshare").write_text(
        f'#!/bin/sh\ncase "$*" in *" -c "*) printf "%s\\0" "$@" > {record} ;; esac\nexit 0\n'
    )
    (fake / "unshare").chmod(0o755)
    root = tmp_path / "root" / "forky"
    (root / "usr" / "bin").mkdir(parents=True)
    (root / "usr" / "bin" / "apt-get").write_text("")
    (root / "usr" / "bin" / "apt-get").chmod(0o755)
    (root / ".vek-srm-packages").write_text("\n".join(listed_packages()) + "\n")
    env = clean_env(PATH=f"{fake}:{os.environ['PATH']}", VEK_SRM_ROOT=str(root))
    # The caller's session, none of which may leak into the test's.
    for name in [k for k in env if k.startswith(("NAPARI_", "DASK_", "QT_", "XDG_", "WAYLAND_"))]:
        del env[name]
    for name in ("DISPLAY", "XAUTHORITY", "VEK_SRM_THREADS", "VEK_SRM_PAGES"):
        env.pop(name, None)
    return env, record


def test_the_root_gets_the_variables_the_programs_read_and_no_others(tmp_path, entered):
    if os.getuid() != 0:
        pytest.skip("an ordinary user's entry checks the user namespace's ids first")
    env, record = entered
    # A runtime folder (/run/user/ID on a desktop) in a system folder that
    # is not shared otherwise: any will do, and every Linux has this one.
    runtime = pathlib.Path("/dev/shm")
    if not runtime.is_dir():
        pytest.skip("no /dev/shm to stand for the runtime folder")
    given = {
        "VEK_SRM_THREADS": "3",
        "VEK_SRM_PAGES": "huge",
        "DISPLAY": ":7",
        "XAUTHORITY": str(tmp_path / "Xauthority"),
        "WAYLAND_DISPLAY": "wayland-1",
        "XDG_RUNTIME_DIR": str(runtime),
        "QT_QPA_PLATFORM": "offscreen",
        "NAPARI_ASYNC": "1",
        "DASK_DISTRIBUTED__WORKER__DAEMON": "False",
        # A value with a space and a new line arrives whole.
        "DASK_TEMPORARY_DIRECTORY": "/tmp/two words\nand a line",
    }
    outside = {
        "LD_LIBRARY_PATH": "/opt/host/lib",
        "VIRTUAL_ENV": "/opt/host/venv",
        "PYTHONPATH": "/opt/host/site",
        "QT_PLUGIN_PATH": "/opt/host/qt",
        "NAPARI": "not a prefix",
    }
    done = subprocess.run(
        [str(ENV), "--root", "--here", "python", "my_script.py"],
        env={**env, **given, **outside},
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    args = record.read_text().split("\0")[:-1]
    binds = args[args.index("_") + 3 : args.index("--")]
    command = args[args.index("-i") + 1 :]
    assert command[-2:] == ["python", "my_script.py"], command
    passed = dict(a.split("=", 1) for a in command[:-2])
    for name, value in given.items():
        assert passed.get(name) == value, name
    for name in outside:
        assert name not in passed, name
    assert passed["HOME"] == env["HOME"]
    # The runtime folder, where a Wayland socket is, is visible inside.
    assert str(runtime) in binds, binds


def unused_display():
    """A local X display number no server of this machine has."""
    unix = pathlib.Path("/proc/net/unix").read_text()
    return next(
        n
        for n in range(987, 1100)
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and f"/tmp/.X11-unix/X{n}\n" not in unix
    )


@pytest.mark.parametrize(
    "command, display, said",
    [
        (["napari"], None, "none is set"),
        (["napari", "cells.tif"], None, "none is set"),
        (["python", "-m", "napari"], None, "none is set"),
        (["/usr/bin/napari"], None, "none is set"),
        (["napari"], "unused", "has no X server"),
    ],
    ids=["napari", "with-a-file", "python-m", "full-path", "display-gone"],
)
def test_napari_without_a_display_says_to_use_one(tmp_path, no_root, command, display, said):
    env = {k: v for k, v in no_root.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.pop("QT_QPA_PLATFORM", None)
    if display == "unused":
        env["DISPLAY"] = f":{unused_display()}"
    done = subprocess.run(
        [str(ROOT / "scripts" / "run"), *command],
        env=env,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and said in done.stderr, done.stderr
    assert "xvfb-run" in done.stderr, done.stderr
    # Nothing was started: no root built, no build.
    assert not (tmp_path / "no-root").exists()


def test_launcher_runs_the_command_from_another_folder_and_goes_with_remove(tmp_path, no_root):
    home = tmp_path / "home"
    home.mkdir()
    env = clean_env(HOME=str(home), VEK_SRM_ROOT=no_root["VEK_SRM_ROOT"])
    installed = subprocess.run(
        [str(ENV), "--install-launcher"], env=env, capture_output=True, text=True, timeout=60
    )
    assert installed.returncode == 0, installed.stderr
    launcher = home / ".local" / "bin" / "vek-srm"
    assert f"{launcher.parent} is not on your PATH" in installed.stdout
    done = subprocess.run(
        [str(launcher), "--version"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0 and done.stdout.strip(), done.stderr
    removed = subprocess.run(
        [str(ENV), "--remove"], env=env, capture_output=True, text=True, timeout=60
    )
    assert removed.returncode == 0 and f"removed {launcher}" in removed.stdout, removed.stderr
    assert not launcher.exists()


def napari_folder(venv):
    """napari's folder name for an environment: its name and the SHA-1 of its
    real path."""
    path = ROOT / "build" / venv
    return f"{venv}_{hashlib.sha1(str(path).encode()).hexdigest()}"


def test_remove_takes_what_the_readme_left_in_the_home_folder_and_no_more(tmp_path, no_root):
    home = tmp_path / "home"
    venv, sanitize = napari_folder("venv"), napari_folder("venv-sanitize")
    # Folders of this checkout's, each with a file in it.
    ours = {
        ".local/include/vek_srm": "srm.hpp",
        ".local/lib/cmake/vek_srm": "vek_srmConfig.cmake",
        f".config/napari/{venv}": "settings.yaml",
        f".cache/napari/{venv}": "_themes/dark/add.svg",
        f".cache/napari/{sanitize}": "_themes/dark/add.svg",
        # Where napari keeps its cache on a host whose user moved it.
        f"xdg-cache/napari/{venv}": "_themes/dark/add.svg",
    }
    theirs = [
        ".local/include/other/other.hpp",
        ".local/lib/libother.so",
        f".config/napari/venv_{'0' * 40}/settings.yaml",
        ".cache/mesa_shader_cache/index",
        ".cache/qtshadercache-x86_64-little_endian-lp64/0",
    ]
    for name in [f"{d}/{f}" for d, f in ours.items()] + theirs:
        (home / name).parent.mkdir(parents=True, exist_ok=True)
        (home / name).write_text("x")
    env = clean_env(
        HOME=str(home),
        XDG_CACHE_HOME=str(home / "xdg-cache"),
        VEK_SRM_ROOT=no_root["VEK_SRM_ROOT"],
    )
    removed = subprocess.run(
        [str(ENV), "--remove"], env=env, capture_output=True, text=True, timeout=60
    )
    assert removed.returncode == 0, removed.stderr
    left = sorted(str(p.relative_to(home)) for p in home.rglob("*") if p.is_file())
    assert left == sorted(theirs), removed.stdout
    lines = set(removed.stdout.splitlines())
    assert {f"removed {home / d}" for d in ours} <= lines, removed.stdout
    # Folders that held nothing else go too.
    assert not (home / ".local/lib/cmake").exists()
    assert not (home / ".cache/napari").exists() and not (home / "xdg-cache/napari").exists()


def test_host_without_the_packages_is_told_which(tmp_path):
    # A host whose Python 3.14 has no site packages and which has no CMake.
    host = tmp_path / "host-bin"
    host.mkdir()
    for d in os.environ["PATH"].split(os.pathsep):
        for tool in pathlib.Path(d).glob("*") if os.path.isdir(d) else ():
            if tool.name not in ("cmake", "python3.14") and not os.path.lexists(host / tool.name):
                (host / tool.name).symlink_to(tool)
    (host / "python3.14").write_text(f'#!/bin/sh\nexec {shutil.which("python3.14")} -S "$@"\n')
    (host / "python3.14").chmod(0o755)
    done = subprocess.run(
        [str(ENV), "--host", "true"],
        env=clean_env(PATH=str(host)),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1
    lacks = done.stderr.split(": ")[-1].split()
    assert {"cmake", "python3-numpy", "python3-skimage"} <= set(lacks), done.stderr
    assert "ninja-build" not in lacks


def test_the_toolchain_the_tests_run_in_is_found_complete():
    # Each package of the lists is probed by what it provides (a module, a
    # command, a file): one probed wrongly would send every later command
    # off to build a toolchain root, even inside the root itself.
    done = subprocess.run(
        [str(ENV), "--host", "true"],
        env=clean_env(VEK_SRM_TOOLCHAIN="full"),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr


def test_scripts_run_from_within_scripts_run_builds_nothing_again(tmp_path):
    # A shell, a script or a test that scripts/run started has build/venv
    # first on its PATH; scripts/run called from there must see the build
    # as up to date, not as one made by another interpreter (which would
    # rebuild build/venv under the programs running from it).
    venv_bin = ROOT / "build" / "venv" / "bin"
    if not (venv_bin / "python").exists():
        pytest.skip("no build/venv here")
    outside = [d for d in os.environ["PATH"].split(os.pathsep) if d != str(venv_bin)]
    runs = []
    for path in (outside, [str(venv_bin), *outside]):
        done = subprocess.run(
            [str(ROOT / "scripts" / "run"), "python", "-c", "import sys; print(sys.prefix)"],
            cwd=tmp_path,
            env=clean_env(PATH=os.pathsep.join(path)),
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == str(venv_bin.parent), done.stdout
        runs.append(done)
    # The first may find the sources newer than the build; the second not.
    assert "building" not in runs[1].stderr, runs[1].stderr
