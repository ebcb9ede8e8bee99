"""How long the vek-srm command takes to start, as a user runs it.

usage: bash scripts/bench --startup [--runs N]

Installs the launcher that `scripts/env --install-launcher` writes (into a
temporary folder, not ~/.local/bin), then times, from this machine's own
shell, round by round: `vek-srm --version`, `vek-srm segment` of a 64 x 64
grey PNG, and `scripts/run true` (the way into the toolchain root and the
check that the build is current, with no Python at all), each as min /
median / max wall seconds over the runs after one run that is not counted
(which builds vek_srm when its sources changed). The load average is
printed before and after: figures of a loaded machine are not start-up
figures. Only the standard library: scripts/bench runs this on the host,
outside the toolchain root, where the launcher runs.
"""

import argparse
import os
import pathlib
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
# What a user waits for at most before the command answers.
TARGET = 0.5


def write_png(path, side=64):
    """A grey 8-bit PNG of four flat quarters, written with zlib alone."""
    rows = []
    for y in range(side):
        row = bytes(
            (60 if x < side // 2 else 180) + (40 if y < side // 2 else 0) for x in range(side)
        )
        rows.append(b"\0" + row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(b"".join(rows)))
        + chunk(b"IEND", b"")
    )


def run(command, cwd):
    """Seconds of wall time for one run; fails loudly when it fails."""
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(
            f"{' '.join(map(str, command))} failed (exit status {done.returncode}): "
            f"{done.stderr.strip()}"
        )
    return seconds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="timed runs of each command")
    parser.add_argument(
        "--folder",
        type=pathlib.Path,
        help="an existing folder for the launcher and the files (default: a new temporary one, "
        "removed at the end)",
    )
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    folder = args.folder or pathlib.Path(tempfile.mkdtemp(prefix="vek-srm-startup."))
    try:
        env = dict(os.environ, XDG_BIN_HOME=str(folder / "bin"))
        # The launcher must be what users get; VEK_SRM_IN_ENV (set when this
        # runs inside the root) would skip the way in that it takes.
        env.pop("VEK_SRM_IN_ENV", None)
        subprocess.run(
            ["bash", str(ROOT / "scripts" / "env"), "--install-launcher"],
            env=env,
            check=True,
            capture_output=True,
        )
        launcher = folder / "bin" / "vek-srm"
        write_png(folder / "in.png")
        cases = [
            ("vek-srm --version", [launcher, "--version"]),
            ("vek-srm segment, 64 x 64 PNG", [launcher, "segment", "in.png", "out.png"]),
            ("scripts/run true (no Python)", [ROOT / "scripts" / "run", "true"]),
        ]
        os.environ.pop("VEK_SRM_IN_ENV", None)
        for _, command in cases:
            run(command, folder)  # builds when needed; not counted
        where = "inside the toolchain root" if os.path.exists("/.vek-srm-packages") else "host"
        print(
            f"machine: {platform.machine()}, {os.cpu_count()} cores, run from the {where}; "
            f"{args.runs} runs; {time.strftime('%Y-%m-%d %H:%M')}, "
            f"load average {os.getloadavg()[0]:.1f}\n"
        )
        times = {name: [] for name, _ in cases}
        for _ in range(args.runs):
            for name, command in cases:
                times[name].append(run(command, folder))
        print("| command | min s | median s | max s | within 0.5 s |")
        print("|---|---:|---:|---:|---|")
        for name, _ in cases:
            t = times[name]
            within = "yes" if max(t) <= TARGET else f"no ({sum(s > TARGET for s in t)} over)"
            print(
                f"| {name} | {min(t):.3f} | {statistics.median(t):.3f} | {max(t):.3f} | {within} |"
            )
        print(f"\nload average at the end: {os.getloadavg()[0]:.1f}")
    finally:
        if args.folder is None:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
