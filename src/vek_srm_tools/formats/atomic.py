"""Writing files so that a failure never leaves half a file.

Every output goes to a hidden temporary file beside its target and is
renamed over the target only once it is complete and on disk. A rename
within one folder is atomic, so a reader (or a crash) sees either the old
file or the new one, never a mixture.

A temporary is named .TARGET.PID@MACHINE.RANDOM.tmp: the writer's process id
and a tag of the machine (host and process id namespace) it runs on. A
process killed outright (SIGKILL, a power cut) cannot remove its temporary;
the first write of a later run into the same folder removes it once the
process is gone, which it can tell only on the same machine. Temporaries of
other machines (a folder shared over the network) are left alone for an
hour.
"""

import contextlib
import hashlib
import os
import pathlib
import re
import shutil
import socket
import tempfile
import time

# Temporaries still open in this process, so that a worker told to stop
# (SIGTERM from the parent of a batch) can remove them before it exits.
_live = set()

# Folders this process has already cleared of stale temporaries.
_swept = set()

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
    """Yields a binary file object; on success its content replaces `path`.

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
    try:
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
            os.replace(temp, path)
        except BaseException as e:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            if isinstance(e, OSError):
                raise _name_error(e, path) from e
            raise
    finally:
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
    end, whatever happens."""
    path = pathlib.Path(path)
    _remove_stale(path.parent)
    try:
        temp = tempfile.mkdtemp(
            prefix=f".{path.name}.{os.getpid()}@{_MACHINE}.", suffix=".tmp", dir=path.parent
        )
    except OSError as e:
        raise _name_error(e, path) from e
    _live.add(temp)
    try:
        yield pathlib.Path(temp)
    finally:
        _remove(temp)
        _live.discard(temp)
