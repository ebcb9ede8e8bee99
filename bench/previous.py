"""Extracts the engine as it was at an earlier commit, for the benchmark's
"previous" column: its headers and its Python wrapper, renamed to the
module srm_previous, go to build/bench/previous/. Needs only git and the
standard library, so scripts/bench runs it on the host before it enters the
toolchain root, where git may be missing.

usage: python3 bench/previous.py
"""

import pathlib
import re
import shutil
import subprocess
import sys

COMMIT = "d1d7e12"  # the engine before the round that used both cores
STAMP = f"{COMMIT}, namespace vek_srm_previous"
ROOT = pathlib.Path(__file__).resolve().parent.parent
DEST = ROOT / "build" / "bench" / "previous"


def git(*args):
    return subprocess.run(
        ["git", "-C", str(ROOT), *args], check=True, capture_output=True, text=True
    ).stdout


def extract():
    """The folder holding the previous engine, or None when git cannot give it."""
    stamp = DEST / "commit"
    if stamp.is_file() and stamp.read_text() == STAMP:
        return DEST
    try:
        sources = {}
        for folder in ("engine", "bindings"):
            for name in git("ls-tree", "--name-only", f"{COMMIT}:src/{folder}").split():
                if name.endswith(".hpp"):
                    sources[f"{folder}/{name}"] = git("show", f"{COMMIT}:src/{folder}/{name}")
        wrapper = git("show", f"{COMMIT}:src/wrapper.cpp")
    # Two clauses, not one with a bare tuple: scripts/bench runs this with
    # the host's python3, which may be older than 3.14.
    except OSError:
        return None
    except subprocess.CalledProcessError:
        return None
    declaration = "PYBIND11_MODULE(vek_srm, m)"
    if declaration not in wrapper:
        raise RuntimeError(f"{COMMIT}:src/wrapper.cpp does not declare {declaration}")
    sources["wrapper.cpp"] = wrapper.replace(declaration, "PYBIND11_MODULE(srm_previous, m)")
    # pybind11 registers each C++ type once per process: the old classes
    # need names of their own beside the module's.
    sources = {
        name: re.sub(
            r"\bvek_srm::",
            "vek_srm_previous::",
            re.sub(r"\bnamespace vek_srm\b", "namespace vek_srm_previous", text),
        )
        for name, text in sources.items()
    }
    # Written beside the destination and renamed into place: a half-written
    # folder is never taken for a finished one.
    partial = DEST.with_name(DEST.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    for name, text in sources.items():
        (partial / name).parent.mkdir(parents=True, exist_ok=True)
        (partial / name).write_text(text)
    (partial / "commit").write_text(STAMP)
    shutil.rmtree(DEST, ignore_errors=True)
    partial.rename(DEST)
    return DEST


if __name__ == "__main__":
    found = extract()
    print(
        f"previous engine ({COMMIT}): {found or 'not available (no git history)'}", file=sys.stderr
    )
