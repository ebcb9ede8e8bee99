"""Makes the pictures of the README from the sample photograph.

usage: python docs/make_pictures.py   (with vek_srm installed; scripts/env
gives the toolchain)
"""

import pathlib

import numpy as np
from PIL import Image, ImageDraw

from vek_srm_tools import SAMPLE, read_image, segment_array
from vek_srm_tools.pictures import comparison

OUT = pathlib.Path(__file__).resolve().parent / "images"


def main():
    OUT.mkdir(exist_ok=True)
    photo = read_image(SAMPLE)
    Image.fromarray(comparison(photo, segment_array(photo, 32.0))).save(OUT / "comparison.png")
    panels = []
    for q in (4.0, 32.0, 256.0):
        result = segment_array(photo, q)
        panel = Image.fromarray(np.stack([result] * 3, axis=-1))
        ImageDraw.Draw(panel).rectangle((0, 0, 150, 24), fill=(255, 255, 255))
        ImageDraw.Draw(panel).text((6, 6), f"Q = {q:g}: {len(np.unique(result))} levels",
                                   fill=(0, 0, 0))
        panels.append(np.asarray(panel))
    gap = np.full((photo.shape[0], 8, 3), 255, np.uint8)
    Image.fromarray(np.concatenate([panels[0], gap, panels[1], gap, panels[2]], axis=1)).save(
        OUT / "q-values.png")


if __name__ == "__main__":
    main()
