"""Helpers the tests share: the six classes with their pixel types, and
images and runs that several test files use."""

import contextlib
import math
import pathlib
import subprocess
import sys
import threading

import numpy as np

import vek_srm

# (class, pixel dtype, number of axes) for all six segmenters.
CLASSES = [
    (vek_srm.SRM2D_u8, np.uint8, 2),
    (vek_srm.SRM2D_u16, np.uint16, 2),
    (vek_srm.SRM2D_u32, np.uint32, 2),
    (vek_srm.SRM3D_u8, np.uint8, 3),
    (vek_srm.SRM3D_u16, np.uint16, 3),
    (vek_srm.SRM3D_u32, np.uint32, 3),
]


def class_id(entry):
    return entry[0].__name__


def run(cls, image, q=32.0):
    s = cls(image, q)
    s.segment()
    return s.get_result()


def chain_row(width, top):
    """A row whose neighbour differences all differ and fall from left to right.

    Values alternate around the start so that they stay within [0, top]. The
    smallest difference is on the right, so merges run leftward one pixel at
    a time and build a link chain as long as the row.
    """
    diffs = np.linspace(top, 1, width - 1).astype(np.int64)
    diffs = np.maximum(diffs, np.arange(width - 1, 0, -1))  # strictly falling
    signs = np.where(np.arange(width - 1) % 2 == 0, 1, -1)
    return np.concatenate([[0], np.cumsum(signs * diffs)])


# The vek-srm command installed beside the interpreter that runs the tests.
COMMAND = pathlib.Path(sys.executable).parent / "vek-srm"


# Sets Ctrl-C, SIGTERM and SIGHUP to their defaults, then becomes the
# program it is given. Tests run in the background (`&` leaves SIGINT
# ignored) or under nohup (SIGHUP ignored) hand those down to what they
# start, and the command rightly keeps a signal that was ignored when it
# started: a test that sends one sets the disposition it relies on.
_DEFAULT_SIGNALS = """
import os, signal, sys
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])
"""


def with_default_signals(args):
    """The command line that runs `args` (a program and its arguments) in
    the same process, with the stop signals at their defaults."""
    return [sys.executable, "-c", _DEFAULT_SIGNALS, *map(str, args)]


def vek_srm_cli(*args, cwd=None):
    return subprocess.run(
        [str(COMMAND), *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=300
    )


def run_threads(work, count=8):
    """Runs work(i) for i in range(count), one thread each, and fails with
    every thread's exception, naming its index."""
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # reported in the main thread
            errors.append((i, e))

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def blocks(rng, shape, levels, noise, block, top):
    """Blocks of about `block` pixels a side, each of a random level below
    `levels`, plus noise, clipped to 0..top: images with regions whose count
    moves with Q."""
    small = rng.integers(0, levels, tuple(max(2, n // block) for n in shape))
    big = small
    for axis, n in enumerate(shape):
        big = np.repeat(big, math.ceil(n / small.shape[axis]), axis=axis)
    big = big[tuple(slice(0, n) for n in shape)]
    return np.clip(big + rng.integers(-noise, noise + 1, shape), 0, top)


def refused(path, *says):
    """The one-line refusal of formats.read, naming the file first; every
    text of `says` in it. Returns the message."""
    import os

    import pytest

    from vek_srm_tools import formats
    from vek_srm_tools.formats import UnsupportedImage

    with pytest.raises(UnsupportedImage) as caught:
        formats.read(path)
    text = str(caught.value)
    assert "\n" not in text, text
    assert text.startswith(f"{os.path.basename(os.fspath(path).rstrip('/'))}: "), text
    for part in says:
        assert part in text, (part, text)
    return text


def write_dicom_series(
    folder, stored, order, *, step=3.0, first=-40.0, bits=12, rescale=None, thickness=None
):
    """A CT series in a new `folder`, one file a slice of `stored` (ZYX, the
    values as stored: uint16 for `bits` < 16 or int16 for 16 bits, signed),
    written in `order` as scanners leave them; 0.6 x 0.5 mm pixels, slices
    `step` mm apart from z = `first`; `rescale` (slope, intercept) if
    given."""
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    folder.mkdir()
    series = generate_uid()
    signed = int(stored.dtype.kind == "i")
    for k in order:
        meta = FileMetaDataset()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2"
        meta.MediaStorageSOPInstanceUID = generate_uid()
        ds = FileDataset(str(folder / f"s{k}.dcm"), {}, file_meta=meta, preamble=b"\0" * 128)
        ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, generate_uid()
        ds.SeriesInstanceUID, ds.Modality = series, "CT"
        ds.Rows, ds.Columns = stored.shape[1:]
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, bits, bits - 1
        ds.PixelRepresentation = signed
        if rescale is not None:
            ds.RescaleSlope, ds.RescaleIntercept = rescale
        ds.PixelSpacing = [0.6, 0.5]
        if thickness is not None:
            ds.SliceThickness = thickness
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.ImagePositionPatient = [-10.0, -20.0, first + step * k]
        ds.PixelData = stored[k].astype(stored.dtype.newbyteorder("<")).tobytes()
        ds.save_as(folder / f"s{k}.dcm", enforce_file_format=True)


@contextlib.contextmanager
def local_cluster(scratch, workers, threads=1, processes=False):
    """A Dask LocalCluster on this host only, its scratch space in
    `scratch` (not a dask-scratch-space left in /tmp) and its HTTP routes
    on a free port (None still takes 8787, which another run may hold)."""
    import dask
    import distributed

    with (
        dask.config.set({"temporary-directory": str(scratch)}),
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=threads,
            processes=processes,
            protocol="tcp",
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
        ) as cluster,
    ):
        yield cluster
