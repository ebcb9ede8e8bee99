"""scripts/env as a user meets it: paths the toolchain root cannot see are
refused before any work, the vek-srm launcher works from another folder
and goes with --remove, and a host that lacks part of the toolchain is
told which packages."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
ENV = ROOT / "scripts" / "env"


def clean_env(**extra):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", "VEK_SRM_IN_ENV", "VEK_SRM_TOOLCHAIN", "XDG_BIN_HOME")
    }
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
