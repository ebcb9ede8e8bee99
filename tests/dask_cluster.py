"""A real Dask cluster for the tests: `dask scheduler` and `dask worker`
processes started as a user starts them, on 127.0.0.1 only, with free
ports, no dashboards, their scratch space in the test's folder, and every
process stopped at the end, whatever happened."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import vek_srm_tools

# The workers run this very Python, so they import this build of vek_srm.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(vek_srm_tools.__file__)))


def _environment(folder):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    env["DASK_TEMPORARY_DIRECTORY"] = str(folder)
    # A worker lost on purpose is not a reason to give up on its tasks.
    env["DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES"] = "10"
    return env


def _wait_for_file(path, processes, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size:
            with contextlib.suppress(ValueError):
                return json.loads(path.read_text())
        for p in processes:
            if p.poll() is not None:
                raise RuntimeError(f"{p.args[2]} ended with status {p.returncode} at start")
        time.sleep(0.05)
    raise RuntimeError(f"the scheduler wrote no {path.name} within {timeout} s")


def _stop(processes):
    """SIGTERM to each process's group (a nanny and the worker it runs),
    SIGKILL to what is left after ten seconds."""
    for p in processes:
        if p.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    for p in processes:
        with contextlib.suppress(subprocess.TimeoutExpired):
            p.wait(max(0.1, deadline - time.monotonic()))
    for p in processes:
        # The group too: a worker whose nanny left without it.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(p.pid, signal.SIGKILL)
        if p.poll() is None:
            p.wait()


class Cluster:
    def __init__(self, address, scheduler, workers):
        self.address = address
        self.scheduler = scheduler
        self.workers = workers

    def worker_pids(self, client):
        """{worker address: the pid of the process that runs its tasks}."""
        return client.run(os.getpid)


@contextlib.contextmanager
def running_cluster(folder, workers=2, memory_limit="0", threads=1):
    """A scheduler and `workers` nanny-supervised worker processes, each
    of `threads` threads and `memory_limit` ("0": none); yields a
    Cluster."""
    folder.mkdir(parents=True, exist_ok=True)
    env = _environment(folder)
    address_file = folder / "scheduler.json"
    processes = []
    log = open(folder / "cluster.log", "ab")
    try:
        common = dict(env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        processes.append(
            subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "distributed.cli.dask_scheduler",
                    "--host",
                    "127.0.0.1",
                    "--port",
                    "0",
                    "--no-dashboard",
                    "--dashboard-address",
                    "127.0.0.1:0",
                    "--scheduler-file",
                    str(address_file),
                ],
                cwd=folder,
                **common,
            )
        )
        address = _wait_for_file(address_file, processes)["address"]
        for k in range(workers):
            processes.append(
                subprocess.Popen(
                    [
                        sys.executable,
                        "-m",
                        "distributed.cli.dask_worker",
                        address,
                        "--host",
                        "127.0.0.1",
                        "--nthreads",
                        str(threads),
                        "--nworkers",
                        "1",
                        "--memory-limit",
                        str(memory_limit),
                        "--no-dashboard",
                        # Its HTTP server (health, metrics) stays even
                        # without a dashboard: here, not on every interface.
                        "--dashboard-address",
                        "127.0.0.1:0",
                        "--local-directory",
                        str(folder / f"worker{k}"),
                        "--name",
                        f"worker{k}",
                    ],
                    cwd=folder,
                    **common,
                )
            )
        yield Cluster(address, processes[0], processes[1:])
    finally:
        _stop(processes[::-1])
        log.close()


def tasks_done(client, prefix):
    """How many tasks of a name (the function's: "summary") the scheduler
    holds results of, and how many it knows."""

    def count(dask_scheduler, prefix):
        from dask.utils import key_split

        tasks = [t for t in dask_scheduler.tasks.values() if key_split(t.key) == prefix]
        return sum(t.state == "memory" for t in tasks), len(tasks)

    return client.run_on_scheduler(count, prefix=prefix)


def kill_when_first_done(client, pid, prefix):
    """Starts a thread that SIGKILLs process `pid` as soon as the scheduler
    holds the first result of a `prefix` task; returns it with .seen, the
    (done, known) counts at the kill."""

    def watch():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            done, known = tasks_done(client, prefix)
            if done:
                os.kill(pid, signal.SIGKILL)
                thread.seen = (done, known)
                return
            time.sleep(0.002)

    thread = threading.Thread(target=watch, daemon=True)
    thread.seen = None
    thread.start()
    return thread
