"""Opening users' files safely: only regular files, never blocking, names
handled by Python rather than by a library's C code, and libraries' log
output kept off the terminal."""

import contextlib
import logging
import os
import pathlib
import stat

from .record import UnsupportedImage

_KINDS = (
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)

# Libraries that log a damaged file's faults instead of (or before) raising.
_LOGGERS = (
    "tifffile",
    "rasterio",
    "rasterio._env",
    "rasterio._base",
    "PIL",
    "nibabel",
    "pydicom",
    "zarr",
    "numcodecs",
)


def name(path):
    """The file's name for messages."""
    return pathlib.Path(os.fsdecode(path)).name or os.fsdecode(path)


def kind_problem(path, directory=False):
    """Why `path` is not something we read (a FIFO, a device...), or None.
    Checked with stat before any open, so that a FIFO never blocks us."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "no such file"
    except OSError as e:
        return e.strerror or str(e)
    if stat.S_ISREG(st.st_mode) or (directory and stat.S_ISDIR(st.st_mode)):
        return None
    if stat.S_ISDIR(st.st_mode):
        return "a folder, not an image file"
    for test, text in _KINDS:
        if test(st.st_mode):
            return f"{text}, not a regular file"
    return "not a regular file"


def check_regular(path, directory=False):
    """Raises UnsupportedImage naming the file when it is not a regular file
    (or, with `directory`, a folder)."""
    problem = kind_problem(path, directory)
    if problem:
        raise UnsupportedImage(f"{name(path)}: {problem}")


def open_input(path):
    """A binary file object on a regular file, opened without blocking and
    by Python (any bytes in the name are fine)."""
    check_regular(path)

    def opener(file, flags):
        return os.open(file, flags | getattr(os, "O_NONBLOCK", 0))

    f = open(path, "rb", opener=opener)
    try:
        # A file swapped for a FIFO between the check and the open.
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise UnsupportedImage(f"{name(path)}: not a regular file")
    except BaseException:
        f.close()
        raise
    return f


def read_bytes(path):
    with open_input(path) as f:
        return f.read()


@contextlib.contextmanager
def quiet():
    """Keeps libraries' log lines about a damaged file off stderr: the
    exception they raise says it, in one line, with the file's name."""
    # The libraries' own loggers and their children (nibabel logs as
    # nibabel.global); disabling a logger leaves its children logging.
    names = set(_LOGGERS) | {
        n for n in logging.root.manager.loggerDict if n.split(".")[0] in _LOGGERS
    }
    loggers = [logging.getLogger(n) for n in sorted(names)]
    saved = [(lg, lg.disabled) for lg in loggers]
    for lg in loggers:
        lg.disabled = True
    try:
        yield
    finally:
        for lg, was in saved:
            lg.disabled = was
