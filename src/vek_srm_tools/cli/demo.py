"""The demo: the sample photograph, its segmentation and the comparison."""

import pathlib

from .. import SAMPLE, formats, segmentation
from ..formats import comparison
from .exits import OK


def run_demo(args):
    folder = pathlib.Path(args.folder)
    folder.mkdir(parents=True, exist_ok=True)
    image = formats.read_image(SAMPLE)
    seg = segmentation.segment(image, args.q)
    formats.write_image(folder / "input.png", image)
    # The same photograph as a binary PGM, the input of the C++ example.
    formats.write_pgm(folder / "input.pgm", image)
    formats.write_image(folder / "segmented.png", seg.means)
    comparison.save(folder / "comparison.png", image, seg.means, seg.labels)
    print(
        f"sample photograph {image.shape[1]} x {image.shape[0]}, Q = {args.q:g}: wrote "
        f"{folder / 'input.png'}, {folder / 'segmented.png'} and "
        f"{folder / 'comparison.png'} (and input.pgm for the C++ example)"
    )
    return OK
