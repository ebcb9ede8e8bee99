"""Worker processes for a folder batch, each doing one job at a time.

The parent hands every worker one job at a time over a pipe and waits on
all the workers' result pipes at once. It therefore always knows which job
a worker holds: when a worker dies (the kernel's out-of-memory killer, a
`kill -9`, a crash inside a library), the job it held is reported as failed
with the cause, a new worker takes over the remaining jobs, and the batch
goes on. multiprocessing.Pool hangs in that case, and
concurrent.futures.ProcessPoolExecutor gives up on every job without saying
which one was lost.

Workers are plain subprocesses running this module, not multiprocessing
processes: nothing here creates semaphores, a resource tracker or folders
in /tmp that a killed run could leave behind.

Signals: workers ignore SIGINT and SIGHUP (a terminal sends them to the
whole process group; the parent alone decides what happens), and on SIGTERM
remove the temporaries they have open and leave at once. The parent stops
them with SIGTERM, and with SIGKILL after a second if one does not leave.
"""

import collections
import contextlib
import importlib
import os
import pickle
import selectors
import signal
import struct
import subprocess
import sys
import time

# A worker leaves with this status when told to stop with SIGTERM.
STOPPED = 128 + signal.SIGTERM

# The signals a worker starts with blocked, so that none of them can strike
# before it has set its own handlers (a Ctrl-C in the first moments would
# otherwise print a KeyboardInterrupt traceback from its imports).
_GUARDED = {signal.SIGINT, signal.SIGHUP, signal.SIGTERM}

_HEADER = struct.Struct("<I")


def death(returncode):
    """Why a worker that left with `returncode` left, in a few words."""
    if returncode is not None and returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        if -returncode == signal.SIGKILL:
            return "its worker was killed by SIGKILL (possibly out of memory)"
        if -returncode in (
            signal.SIGSEGV,
            signal.SIGBUS,
            signal.SIGILL,
            signal.SIGFPE,
            signal.SIGABRT,
        ):
            return f"its worker crashed with {name}"
        return f"its worker was killed by {name}"
    if returncode == STOPPED:
        return "its worker was stopped by SIGTERM"
    return f"its worker ended with status {returncode} before finishing it"


class _Worker:
    def __init__(self, function, env):
        """Call with _GUARDED blocked: the child inherits them blocked."""
        read, write = os.pipe()
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-m", __name__, str(write), function],
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                pass_fds=(write,),
                env=env,
            )
        except BaseException:
            os.close(read)
            raise
        finally:
            os.close(write)
        self.results = read
        self.buffer = b""
        self.job = None

    @property
    def pid(self):
        return self.process.pid

    def give(self, job):
        self.job = job
        try:
            _send(self.process.stdin, job)
        except BrokenPipeError, ConnectionError:
            pass  # it died: its result pipe reports that next

    def answers(self, data):
        """The complete answers among the bytes read so far."""
        self.buffer += data
        out = []
        while len(self.buffer) >= _HEADER.size:
            (size,) = _HEADER.unpack_from(self.buffer)
            if len(self.buffer) < _HEADER.size + size:
                break
            out.append(pickle.loads(self.buffer[_HEADER.size : _HEADER.size + size]))
            self.buffer = self.buffer[_HEADER.size + size :]
        return out

    def finish(self):
        """Lets a worker with nothing more to do leave."""
        with contextlib.suppress(OSError):
            self.process.stdin.close()

    def close(self):
        with contextlib.suppress(OSError):
            os.close(self.results)
        with contextlib.suppress(OSError):
            self.process.stdin.close()


def _send(stream, value):
    data = pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(_HEADER.pack(len(data)) + data)
    stream.flush()


def _environment():
    # The workers import this very copy of the package, wherever it lies.
    env = dict(os.environ)
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    here = os.path.dirname(package)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    return env


def run(function, jobs, count, lost, stopped=None):
    """Runs function(job) for every job in `count` worker processes and
    yields (job, answer) as each ends, in the order they end.

    `function` is "module:name", importable by the workers. A job whose
    worker dies yields (job, lost(job, cause)), `cause` saying why in a few
    words, and a new worker takes the remaining jobs. On leaving early (an
    exception in the caller, Ctrl-C, the generator closed) every worker is
    stopped within about a second; stopped(pids) is then called with the
    ids of all workers this run started, dead or stopped, so that the
    caller can remove what they left (see atomic.remove_temporaries).
    """
    pending = collections.deque(jobs)
    env = _environment()
    workers = {}
    started = []
    selector = selectors.DefaultSelector()

    def start():
        # Blocked until the worker is on the books, so that a signal that
        # stops the run also stops it; the parent gets them afterwards.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, _GUARDED)
        try:
            worker = _Worker(function, env)
            started.append(worker.pid)
            workers[worker.results] = worker
            selector.register(worker.results, selectors.EVENT_READ)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
        worker.give(pending.popleft())

    try:
        for _ in range(min(count, len(pending))):
            start()
        while workers:
            for key, _ in selector.select():
                worker = workers[key.fd]
                data = os.read(key.fd, 1 << 16)
                for answer in worker.answers(data):
                    job, worker.job = worker.job, None
                    if pending:
                        worker.give(pending.popleft())
                    else:
                        worker.finish()
                    yield job, answer
                if data:
                    continue
                # End of the pipe: the worker is gone, by its own choice
                # (no more jobs) or not.
                selector.unregister(key.fd)
                del workers[key.fd]
                worker.close()
                try:
                    returncode = worker.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    # It closed its pipe yet lives on: make sure.
                    worker.process.kill()
                    returncode = worker.process.wait()
                if worker.job is not None:
                    job, worker.job = worker.job, None
                    if stopped:
                        stopped([worker.pid])
                    if pending:
                        start()
                    yield job, lost(job, death(returncode))
    finally:
        live = list(workers.values())
        for worker in live:
            worker.close()
        _stop([w.process for w in live])
        selector.close()
        if live and stopped:
            stopped(started)


def _stop(processes):
    """Stops the processes within about a second."""
    for p in processes:
        with contextlib.suppress(OSError):
            p.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 1.0
    for p in processes:
        with contextlib.suppress(subprocess.TimeoutExpired):
            p.wait(max(0.0, deadline - time.monotonic()))
    for p in processes:
        if p.poll() is None:
            # Busy where it cannot run its handler.
            p.kill()
            p.wait()


def _read_exactly(stream, size):
    data = stream.read(size)
    return data if data is not None and len(data) == size else None


# Removes the temporaries this worker has open; set by _main before any
# signal can reach the handler, so that the handler imports nothing (the
# signal may come in the middle of an import).
_remove_temporaries = None


def _stop_now(signum, frame):
    if _remove_temporaries is not None:
        _remove_temporaries()
    os._exit(STOPPED)


def _parent_death_signal():
    # Linux: SIGTERM when the parent dies, even by SIGKILL, so that no
    # worker goes on alone writing what nobody waits for.
    with contextlib.suppress(Exception):
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _main(results_fd, function):
    global _remove_temporaries
    from ..formats.atomic import remove_live_temporaries

    _remove_temporaries = remove_live_temporaries
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _stop_now)
    parent = os.getppid()
    _parent_death_signal()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _GUARDED)
    if os.getppid() != parent:
        _stop_now(None, None)  # the parent died before the request took
    module, _, name = function.partition(":")
    work = getattr(importlib.import_module(module), name)
    jobs = sys.stdin.buffer
    with open(results_fd, "wb", buffering=0, closefd=True) as results:
        while True:
            header = _read_exactly(jobs, _HEADER.size)
            if header is None:
                return
            body = _read_exactly(jobs, _HEADER.unpack(header)[0])
            if body is None:
                return
            job = pickle.loads(body)
            data = pickle.dumps(work(job), protocol=pickle.HIGHEST_PROTOCOL)
            data = memoryview(_HEADER.pack(len(data)) + data)
            try:
                while data:
                    data = data[results.write(data) :]
            except BrokenPipeError:
                # The parent stopped reading (Ctrl-C, or it is gone) before
                # its SIGTERM arrived: stop as that signal would.
                _stop_now(None, None)


if __name__ == "__main__":
    _main(int(sys.argv[1]), sys.argv[2])
