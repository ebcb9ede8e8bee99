"""What batch schedulers, terminals and the kernel do to a running command:
workers killed or crashing, SIGTERM, SIGHUP and Ctrl-C, temporaries left by
a killed run, memory running out."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from helpers import COMMAND, with_default_signals
from vek_srm_tools import segment

pytest.importorskip("tifffile")

# Guards against a hung command, never a measure of speed.
TIMEOUT = 120
NAMES = [f"im{i}.npy" for i in range(5)]


def picture(seed):
    return np.random.default_rng(seed).integers(0, 60000, (60, 70)).astype(np.uint16)


@pytest.fixture
def folder(tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    for i, name in enumerate(NAMES):
        np.save(src / name, picture(i))
    (tmp_path / "tmp").mkdir()
    return tmp_path


# The command with worker_hooks.segment_job as the folder batch's job.
HOOKED_COMMAND = """
import sys
from vek_srm_tools import cli
from vek_srm_tools.cli import folder

folder.WORKER_JOB = "worker_hooks:segment_job"
sys.exit(cli.main(sys.argv[1:]))
"""


def start(args, tmp_path, hook=None, session=False):
    # TMPDIR of its own, to see whether anything of the run stays in it.
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"))
    env.pop("VEK_SRM_TEST_WORKER", None)
    if hook:
        # The workers find the hooked job beside this file.
        env["VEK_SRM_TEST_WORKER"] = hook
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (str(pathlib.Path(__file__).parent), env.get("PYTHONPATH")) if p
        )
        args = [sys.executable, "-c", HOOKED_COMMAND, *args[1:]]
    return subprocess.Popen(
        with_default_signals(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        cwd=tmp_path,
        start_new_session=session,
    )


def wait_for(found, run, what):
    """Polls found() until it returns something; fails if the run ends first."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        value = found()
        if value:
            return value
        if run.poll() is not None:
            out, err = run.communicate()
            pytest.fail(f"the run ended before {what}: {run.returncode}\n{out}\n{err}")
        time.sleep(0.05)
    run.kill()
    run.communicate()
    pytest.fail(f"no {what} within {TIMEOUT} s")


def temporaries(folder, target=""):
    return sorted(p.name for p in pathlib.Path(folder).glob(f".{target}*.tmp"))


def finish(run):
    try:
        return run.communicate(timeout=TIMEOUT)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()


def without_progress(stderr):
    return [line for line in stderr.splitlines() if not re.fullmatch(r"\d+/\d+ done.*", line)]


def check_outputs(out, lost):
    assert sorted(os.listdir(out)) == sorted(set(NAMES) - {lost})
    for i, name in enumerate(NAMES):
        if name != lost:
            np.testing.assert_array_equal(np.load(out / name), segment(picture(i)).means, name)


@pytest.mark.parametrize(
    "how, cause",
    [
        ("kill -9", "its worker was killed by SIGKILL (possibly out of memory)"),
        ("segfault", "its worker crashed with SIGSEGV"),
    ],
)
def test_a_dead_worker_loses_its_file_alone(folder, how, cause):
    out = folder / "out"
    hook = "im2.npy:hang" if how == "kill -9" else "im2.npy:segv"
    run = start([COMMAND, "segment", "in", "out", "--jobs", "2"], folder, hook)
    if how == "kill -9":
        # The worker holding im2.npy is writing it: its temporary names it.
        temp = wait_for(lambda: temporaries(out, "im2.npy."), run, "a temporary")
        os.kill(int(re.fullmatch(r"\.im2\.npy\.(\d+)@.*", temp[0])[1]), signal.SIGKILL)
    stdout, stderr = finish(run)
    assert run.returncode == 1, stderr
    assert without_progress(stderr) == [f"im2.npy: not segmented: {cause}"], stderr
    assert stdout.startswith("4 of 5 images segmented into out"), stdout
    check_outputs(out, "im2.npy")
    assert not os.listdir(folder / "tmp")


# Waits in short sleeps rather than signal.pause(): a signal arriving just
# before pause() would leave it waiting for another that never comes.
SINGLE = """
import sys, time
import numpy as np
from vek_srm_tools import cli

def stalled(file, array, *args, **kwargs):
    file.write(b"partial")
    file.flush()
    while True:
        time.sleep(0.05)

np.save = stalled
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize(
    "outputs",
    [["out.npy"], ["out.tif", "--labels", "lab.npy"]],
    ids=["the result", "the labels after the result"],
)
@pytest.mark.parametrize(
    "signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name
)
def test_a_signal_during_a_write_removes_the_temporary(tmp_path, signum, outputs):
    """The .npy write stalls; a result written before it is complete but
    not yet in place, and goes too."""
    (tmp_path / "tmp").mkdir()
    np.save(tmp_path / "in.npy", picture(0))
    names = [o for o in outputs if not o.startswith("--")]
    for name in names:
        (tmp_path / name).write_bytes(b"the previous " + name.encode())
    run = start([sys.executable, "-c", SINGLE, "segment", "in.npy", *outputs], tmp_path)
    wait_for(lambda: len(temporaries(tmp_path)) == len(names), run, "the write")
    run.send_signal(signum)
    _, stderr = finish(run)
    how = "interrupted" if signum == signal.SIGINT else f"stopped by {signum.name}"
    assert stderr == f"vek-srm: {how}: 0 of 1 images done; {names[0]} not written\n"
    assert run.returncode == 128 + signum
    assert sorted(os.listdir(tmp_path)) == sorted(["in.npy", "tmp", *names])
    for name in names:
        assert (tmp_path / name).read_bytes() == b"the previous " + name.encode(), name
    assert not os.listdir(tmp_path / "tmp")


@pytest.mark.parametrize(
    "signum, group",
    [
        (signal.SIGTERM, False),
        (signal.SIGTERM, True),
        (signal.SIGHUP, False),
        (signal.SIGHUP, True),
        (signal.SIGINT, True),
    ],
    ids=lambda v: v.name if isinstance(v, signal.Signals) else ("group" if v else "command"),
)
def test_a_signal_stops_a_batch_cleanly(folder, signum, group):
    """To the command alone, or to its whole process group as a batch
    scheduler or a terminal sends it."""
    out = folder / "out"
    run = start(
        [COMMAND, "segment", "in", "out", "--jobs", "2"], folder, "im2.npy:hang", session=group
    )
    wait_for(lambda: temporaries(out, "im2.npy."), run, "a worker writing")
    if group:
        os.killpg(run.pid, signum)
    else:
        run.send_signal(signum)
    _, stderr = finish(run)
    assert run.returncode == 128 + signum, stderr
    how = "interrupted" if signum == signal.SIGINT else f"stopped by {signum.name}"
    lines = without_progress(stderr)
    assert len(lines) == 1 and re.fullmatch(
        rf"vek-srm: {how}: [0-4] of 5 images done, into out", lines[0]
    ), stderr
    assert not temporaries(out)
    assert "im2.npy" not in os.listdir(out)
    assert not os.listdir(folder / "tmp")


KILLED_WRITER = """
import os, signal, sys
from vek_srm_tools.formats import atomic

with atomic.atomic_write(sys.argv[1]) as f:
    f.write(b"partial")
    f.flush()
    signal.pause()
"""


def test_temporaries_of_dead_writers_are_removed_by_the_next_run(tmp_path):
    np.save(tmp_path / "in.npy", picture(0))
    (tmp_path / "tmp").mkdir()
    writers = {}
    for target in ("out.npy", "other.png", "alive.tif"):
        writers[target] = start([sys.executable, "-c", KILLED_WRITER, target], tmp_path)
        wait_for(lambda: temporaries(tmp_path, f"{target}."), writers[target], "the write")
    for target in ("out.npy", "other.png"):
        writers[target].kill()
        finish(writers[target])
    # Not ours, or not stale: an older vek-srm's (no writer named, recent),
    # someone else's files.
    foreign = [".out.npy.abcd1234.tmp", ".out.npy.tmp", ".notes.1.tmp", "x.tmp"]
    for name in foreign:
        (tmp_path / name).write_bytes(b"keep")
    live = temporaries(tmp_path)
    try:
        done = subprocess.run(
            [str(COMMAND), "segment", "in.npy", "out.npy"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        assert done.returncode == 0 and done.stderr == "", done.stderr
        left = sorted(set(os.listdir(tmp_path)) - {"in.npy", "out.npy", "tmp"})
        alive = [n for n in live if n.startswith(".alive.tif.")]
        assert len(alive) == 1
        assert left == sorted(foreign + alive)
    finally:
        writers["alive.tif"].kill()
        finish(writers["alive.tif"])


OUT_OF_MEMORY = """
import resource, sys
from vek_srm_tools import cli

for line in open("/proc/self/status"):
    if line.startswith("VmSize:"):
        size = int(line.split()[1]) * 1024
# Room to read the 16 MB image, not to segment it.
resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.skipif(
    bool(os.environ.get("VEK_SRM_SANITIZED")),
    reason="AddressSanitizer reserves more address space than any limit",
)
@pytest.mark.parametrize("where", ["file", "folder"])
def test_out_of_memory_names_the_file_and_the_need(tmp_path, where):
    """The limit holds for the workers too, which load what the command
    loads: the small image is done beside the big one."""
    (tmp_path / "in").mkdir()
    np.save(
        tmp_path / "in" / "big.npy",
        np.random.default_rng(5).integers(0, 255, (4000, 4000), dtype=np.uint8),
    )
    np.save(tmp_path / "in" / "small.npy", picture(1))
    args = ["in/big.npy", "big.npy"] if where == "file" else ["in", "out", "--jobs", "2"]
    done = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY, "segment", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert done.returncode == 1, done.stderr
    need = "big.npy: out of memory: the 4000 x 4000 image (16,000,000 pixels) needs about 660 MB"
    if where == "file":
        assert done.stderr == f"vek-srm: error: {need}\n"
        assert sorted(os.listdir(tmp_path)) == ["in"]
    else:
        assert without_progress(done.stderr) == [need], done.stderr
        assert os.listdir(tmp_path / "out") == ["small.npy"]


def test_worker_whose_parent_stopped_reading_stops_quietly():
    """A worker finishing a file after an interrupted parent closed its end
    of the results pipe (the SIGTERM not yet arrived) exits as that signal
    would, with no traceback on the terminal."""
    import pickle
    import struct

    from vek_srm_tools.batch import workers

    read, write = os.pipe()
    os.close(read)
    job = pickle.dumps([1, 2, 3])
    worker = subprocess.run(
        [sys.executable, "-m", "vek_srm_tools.batch.workers", str(write), "builtins:len"],
        input=struct.pack("<I", len(job)) + job,
        pass_fds=(write,),
        capture_output=True,
        timeout=60,
    )
    os.close(write)
    assert worker.returncode == workers.STOPPED, worker.stderr
    assert worker.stderr == b""
