"""Makes the pictures of the README: from the sample photograph, and from
scikit-image's colour photograph of Chelsea the cat (CC0, by Stefan van der
Walt; see skimage.data.chelsea).

usage: python docs/make_pictures.py   (with vek_srm installed and
scikit-image for the cat; scripts/env gives the toolchain)
"""

import pathlib

import numpy as np
from PIL import Image, ImageDraw

from vek_srm_tools import SAMPLE, read_image, segment
from vek_srm_tools.pictures import comparison

OUT = pathlib.Path(__file__).resolve().parent / "images"
RGB = ("red", "green", "blue")


def save(picture, name):
    # Optimised PNG; pictures with many colours go through a 256-colour
    # palette to stay small in the repository.
    image = Image.fromarray(picture)
    if len(np.unique(picture.reshape(-1, picture.shape[-1]), axis=0)) > 256:
        image = image.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    image.save(OUT / name, optimize=True)


def main():
    from skimage.data import chelsea

    OUT.mkdir(exist_ok=True)
    photo = read_image(SAMPLE)
    seg = segment(photo, 32.0)
    save(comparison(photo, seg.means, seg.labels), "comparison.png")
    panels = []
    for q in (4.0, 32.0, 256.0):
        seg = segment(photo, q)
        panel = Image.fromarray(np.stack([seg.means] * 3, axis=-1))
        caption = f"Q = {q:g}: {seg.count:,} regions"
        draw = ImageDraw.Draw(panel)
        draw.rectangle((0, 0, 12 + 6 * len(caption), 24), fill=(255, 255, 255))
        draw.text((6, 6), caption, fill=(0, 0, 0))
        panels.append(np.asarray(panel))
    gap = np.full((photo.shape[0], 8, 3), 255, np.uint8)
    save(np.concatenate([panels[0], gap, panels[1], gap, panels[2]], axis=1), "q-values.png")

    cat = chelsea()
    seg = segment(cat, 32.0, channel_axis=-1)
    save(comparison(cat, seg.means, seg.labels, RGB), "colour.png")
    print(f"colour: {seg.count} regions at Q = 32")


if __name__ == "__main__":
    main()
