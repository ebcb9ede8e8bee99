"""Writing files so that a failure never leaves half a file, and telling
whether two paths name the same file.

Every output goes to a hidden temporary file beside its target and is
renamed over the target only once it is complete and on disk. A rename
within one folder is atomic, so a reader (or a crash) sees either the old
file or the new one, never a mixture.
"""

import contextlib
import os
import pathlib
import tempfile

# Temporaries still open in this process, so that a worker told to stop
# (SIGTERM from the parent of a batch) can remove them before it exits.
_live = set()


def temporary_pattern(target):
    """A glob for the temporaries atomic_write makes for `target`."""
    return f".{pathlib.Path(target).name}.*.tmp"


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
    try:
        fd, temp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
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
        with contextlib.suppress(OSError):
            os.unlink(temp)
    _live.clear()


def same_file(a, b):
    """True when paths a and b name one file: by identity when both exist
    (hard links, symbolic links, different spellings), by resolved path when
    either does not exist yet."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def _identity(path):
    try:
        st = os.stat(path)
        return ("inode", st.st_dev, st.st_ino)
    except OSError:
        return ("path", os.path.realpath(path))


def clashes(inputs, outputs):
    """The first problem among planned files, as text, or None.

    Refuses an output that is one of the inputs, and two outputs that are
    one file. `outputs` are (role, path) pairs, e.g. ("comparison", "c.png").
    Files are compared by identity where they exist (hard links, symbolic
    links, other spellings) and by resolved path where they do not yet.
    """
    sources = {}
    for source in inputs:
        sources.setdefault(_identity(source), source)
        sources.setdefault(("path", os.path.realpath(source)), source)
    seen = {}
    for role, out in outputs:
        ident = _identity(out)
        source = sources.get(ident) or sources.get(("path", os.path.realpath(out)))
        if source is not None:
            return f"{out}: the {role} would replace the input {source}"
        if ident in seen:
            other_role, other = seen[ident]
            return f"{out}: the {role} and the {other_role} ({other}) would be the same file"
        seen[ident] = (role, out)
    return None
