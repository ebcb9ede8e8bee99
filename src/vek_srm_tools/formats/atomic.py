"""Writing files so that a failure never leaves half a file.

Every output goes to a hidden temporary file beside its target and is
renamed over the target only once it is complete and on disk. A rename
within one folder is atomic, so a reader (or a crash) sees either the old
file or the new one, never a mixture.

Several outputs of one piece of work (a result, its labels, its
comparison) can be held back together (atomic_writes): each is written
complete to its temporary, and all are put in place only when the last is
done, so that a failure anywhere leaves every existing output as it was.

A temporary is named .TARGET.PID@MACHINE.RANDOM.tmp: the writer's process id
and a tag of the machine (host and process id namespace) it runs on. A
process killed outright (SIGKILL, a power cut) cannot remove its temporary;
the first write of a later run into the same folder removes it once the
process is gone, which it can tell only on the same machine. Temporaries of
other machines (a folder shared over the network) are left alone for an
hour.
"""

import contextlib
import contextvars
import hashlib
import os
import pathlib
import re
import shutil
import signal
import socket
import tempfile
import time

# Temporaries still open in this process, so that a worker told to stop
# (SIGTERM from the parent of a batch) can remove them before it exits.
_live = set()

# Folders this process has already cleared of stale temporaries.
_swept = set()

# The outputs held back by the atomic_writes block being run, in this
# thread (napari writes from worker threads), or None.
_held = contextvars.ContextVar("held", default=None)

# Signals that would cut short putting held outputs in place, leaving some
# new and some old: kept waiting for the few renames that takes.
_DEFERRED = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

# How long a temporary of another machine, or of an older vek-srm that did
# not name its writer, is taken to be in use.
STALE_AFTER = 3600.0

# .TARGET.PID@TAG.RANDOM.tmp, RANDOM as tempfile makes it; the older form
# .TARGET.RANDOM.tmp has no writer.
_TEMPORARY = re.compile(
    r"\.(?P<target>.+?)\.(?:(?P<pid>[0-9]+)@(?P<tag>[0-9a-f]{8})\.)?"
    r"[a-z0-9_]{8}\.tmp",
    re.ASCII,
)


def _machine():
    try:
        namespace = os.readlink("/proc/self/ns/pid")
    except OSError:
        namespace = ""
    return hashlib.sha256(f"{socket.gethostname()} {namespace}".encode()).hexdigest()[:8]


_MACHINE = _machine()


def temporary_pattern(target):
    """A glob for the temporaries atomic_write makes for `target`."""
    return f".{pathlib.Path(target).name}.*.tmp"


def _running(pid):
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # another user's process
    return True


def _stale(entry, now):
    """True for a temporary of ours whose writer is gone."""
    match = _TEMPORARY.fullmatch(entry.name)
    if not match or not (
        entry.is_file(follow_symlinks=False) or entry.is_dir(follow_symlinks=False)
    ):
        return False
    if match["tag"] == _MACHINE:
        return not _running(int(match["pid"]))
    try:
        return now - entry.stat(follow_symlinks=False).st_mtime > STALE_AFTER
    except OSError:
        return False


def _remove_stale(folder):
    """Removes, once per folder and process, the temporaries of writers that
    are gone."""
    key = os.path.realpath(folder)
    if key in _swept:
        return
    _swept.add(key)
    now = time.time()
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.endswith(".tmp") and _stale(entry, now):
                _remove(entry.path)


def remove_stale_temporaries(folder):
    """Removes the temporaries in `folder` whose writers are gone (a Dask
    worker killed mid-write), even if this process looked before."""
    _swept.discard(os.path.realpath(folder))
    _remove_stale(folder)


def remove_temporaries(folders, pids):
    """Removes the temporaries that processes `pids` of this machine left in
    `folders` (after the parent of a batch stopped or lost its workers)."""
    pids = {str(p) for p in pids}
    for folder in set(map(os.fspath, folders)):
        with contextlib.suppress(OSError), os.scandir(folder) as entries:
            for entry in entries:
                match = _TEMPORARY.fullmatch(entry.name)
                if match and match["pid"] in pids and match["tag"] == _MACHINE:
                    _remove(entry.path)


def _remove(path):
    """Removes a temporary file, or a temporary folder (a zarr store being
    written) with what it holds."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(OSError):
            os.unlink(path)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _name_error(error, path):
    """The same OSError, with the final file's name in its message."""
    if not isinstance(error, OSError):
        return error
    if error.errno is None:
        # A short write reported by the writer itself (NumPy does this when
        # the disk fills up): no errno to show.
        return OSError(f"{os.fspath(path)}: could not write it ({error}); is the disk full?")
    return type(error)(error.errno, error.strerror or str(error), os.fspath(path))


@contextlib.contextmanager
def atomic_write(path):
    """Yields a binary file object; on success its content replaces `path`
    (within atomic_writes: when that block ends well).

    On any failure, Ctrl-C included, the temporary is removed, an existing
    file at `path` is left as it was, and an OSError is raised again naming
    `path` rather than the temporary.
    """
    path = pathlib.Path(path)
    folder = path.parent
    _remove_stale(folder)
    try:
        fd, temp = tempfile.mkstemp(
            prefix=f".{path.name}.{os.getpid()}@{_MACHINE}.", suffix=".tmp", dir=folder
        )
    except OSError as e:
        raise _name_error(e, path) from e
    _live.add(temp)
    held = _held.get()
    try:
        # By name rather than descriptor: some writers (tifffile) ask for it.
        os.close(fd)
        with open(temp, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        # mkstemp makes 0600; give the file the mode a plain open() would
        # have given it, or the mode of the file it replaces.
        try:
            mode = path.stat().st_mode & 0o7777
        except FileNotFoundError:
            mode = 0o666 & ~_umask()
        os.chmod(temp, mode)
        if held is not None:
            held.append((_put_file, temp, path))
            return
        os.replace(temp, path)
    except BaseException as e:
        _remove(temp)
        _live.discard(temp)
        if isinstance(e, OSError):
            raise _name_error(e, path) from e
        raise
    _live.discard(temp)


def _put_file(temp, path):
    os.replace(temp, path)
    _live.discard(temp)


def replace_folder(new, path, aside):
    """Puts the complete folder `new` at `path` (within atomic_writes: when
    that block ends well); an old folder there is moved to `aside` first
    and left there, to go with the temporary folder that holds `aside`."""
    held = _held.get()
    if held is not None:
        held.append((_put_folder, new, path, aside))
    else:
        _put_folder(new, path, aside)


def _put_folder(new, path, aside):
    moved = False
    if os.path.lexists(path):
        os.replace(path, aside)
        moved = True
    try:
        os.replace(new, path)
    except BaseException:
        if moved:
            with contextlib.suppress(OSError):
                os.replace(aside, path)
        raise


@contextlib.contextmanager
def atomic_writes():
    """Within it, every output written with atomic_write, temporary_folder
    and replace_folder (formats.write and the zarr store) is written
    complete to its temporary and held back; they are put in place
    together, in the order written, when the block ends without error. On
    any failure, Ctrl-C included, every temporary is removed and every
    existing output left as it was. Nested blocks are part of the
    outermost. (The renames themselves, within folders the temporaries
    were just made in, do not fail short of the disk itself failing; one
    that did would leave those before it done.)"""
    if _held.get() is not None:
        yield
        return
    held = []
    token = _held.set(held)
    folders = []
    try:
        try:
            yield
        finally:
            _held.reset(token)
            # The temporary folders (zarr stores) left to remove at the end.
            folders = [step[1] for step in held if step[0] is _remove_folder]
            held[:] = [step for step in held if step[0] is not _remove_folder]
        _put_in_place(held)
    finally:
        for step in held:
            if step[0] is _put_file:
                _remove(step[1])
                _live.discard(step[1])
        for temp in folders:
            _remove(temp)
            _live.discard(temp)


def _put_in_place(held):
    """Carries out the held renames, with stop signals kept waiting until
    all are done (a signal then arrives after the outputs are in place)."""
    block = hasattr(signal, "pthread_sigmask")
    before = signal.pthread_sigmask(signal.SIG_BLOCK, _DEFERRED) if block else None
    try:
        while held:
            put, *args = held[0]
            try:
                put(*args)
            except OSError as e:
                raise _name_error(e, args[1]) from e
            held.pop(0)
    finally:
        if block:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)


def _remove_folder(temp):
    _remove(temp)
    _live.discard(temp)


def remove_live_temporaries():
    """Removes every temporary this process has open; for signal handlers."""
    for temp in list(_live):
        _remove(temp)
    _live.clear()


@contextlib.contextmanager
def temporary_folder(path):
    """Yields a new hidden folder beside `path`, named as atomic_write names
    its temporaries (so that a stopped or killed writer's folder is removed
    the same ways); the folder and what is left in it are removed at the
    end, whatever happens (within atomic_writes: when that block ends)."""
    path = pathlib.Path(path)
    _remove_stale(path.parent)
    try:
        temp = tempfile.mkdtemp(
            prefix=f".{path.name}.{os.getpid()}@{_MACHINE}.", suffix=".tmp", dir=path.parent
        )
    except OSError as e:
        raise _name_error(e, path) from e
    _live.add(temp)
    held = _held.get()
    try:
        yield pathlib.Path(temp)
    finally:
        if held is not None:
            held.append((_remove_folder, temp))
        else:
            _remove_folder(temp)
