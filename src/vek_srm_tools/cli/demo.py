"""The demo: the sample photograph, its segmentation and the comparison."""

import hashlib
import pathlib

from .. import SAMPLE, formats, segmentation
from ..formats import comparison
from ..formats.atomic import atomic_write, atomic_writes
from .exits import OK, Usage

# The demo writes these names into a folder the user gives, where a file of
# the user's may already stand under one of them. It writes over only what
# an earlier demo left there, as its record of digests says.
NAMES = ("input.png", "input.pgm", "segmented.png", "comparison.png")
RECORD = ".vek-srm-demo"


def _digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _left_by_a_demo(folder):
    """{name: digest} of the files an earlier demo wrote into `folder`."""
    try:
        lines = (folder / RECORD).read_text(encoding="utf-8").splitlines()
    except OSError, UnicodeDecodeError:
        return {}
    return dict(line.split(" ", 1)[::-1] for line in lines if line.count(" ") == 1)


def _check_nothing_of_the_users(folder):
    ours = _left_by_a_demo(folder)
    for name in NAMES:
        path = folder / name
        if path.is_symlink() or (path.exists() and not path.is_file()):
            raise Usage(f"{path}: not a file the demo wrote; give the demo a folder of its own")
        if path.exists() and ours.get(name) != _digest(path):
            raise Usage(
                f"{path}: already there and not written by an earlier demo; "
                "give the demo a new or empty folder"
            )


def run_demo(args):
    folder = pathlib.Path(args.folder)
    if folder.exists() and not folder.is_dir():
        raise Usage(f"{folder}: not a folder")
    folder.mkdir(parents=True, exist_ok=True)
    _check_nothing_of_the_users(folder)
    image = formats.read_image(SAMPLE)
    seg = segmentation.segment(image, args.q)
    with atomic_writes():
        formats.write_image(folder / "input.png", image)
        # The same photograph as a binary PGM, the input of the C++ example.
        formats.write_pgm(folder / "input.pgm", image)
        formats.write_image(folder / "segmented.png", seg.means)
        comparison.save(folder / "comparison.png", image, seg.means, seg.labels)
    record = "".join(f"{_digest(folder / name)} {name}\n" for name in NAMES)
    with atomic_write(folder / RECORD) as f:
        f.write(record.encode())
    print(
        f"sample photograph {image.shape[1]} x {image.shape[0]}, Q = {args.q:g}: wrote "
        f"{folder / 'input.png'}, {folder / 'segmented.png'} and "
        f"{folder / 'comparison.png'} (and input.pgm for the C++ example)"
    )
    return OK
