"""Makes the pictures of the README: from the sample photograph, and from
scikit-image's colour photograph of Chelsea the cat (CC0, by Stefan van der
Walt; see skimage.data.chelsea).

usage: python docs/make_pictures.py [NAME...]   (with vek_srm installed and
scikit-image for the cat; scripts/env gives the toolchain). NAME picks
pictures: "photographs" (the default's first part) and "napari" (napari's
window with the plugin: needs a display, e.g. under
xvfb-run -a -s "-screen 0 1400x1000x24").
"""

import pathlib
import sys

import numpy as np
from PIL import Image, ImageDraw

from vek_srm_tools import SAMPLE, read_image, segment
from vek_srm_tools.formats.comparison import comparison

OUT = pathlib.Path(__file__).resolve().parent / "images"
RGB = ("red", "green", "blue")


def save(picture, name):
    # Optimised PNG; pictures with many colours go through a 256-colour
    # palette to stay small in the repository.
    image = Image.fromarray(picture)
    if len(np.unique(picture.reshape(-1, picture.shape[-1]), axis=0)) > 256:
        image = image.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    image.save(OUT / name, optimize=True)


def photographs():
    from skimage.data import chelsea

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


def napari_window():
    """napari's window with the dock widget beside the cat, segmented in
    colour at Q = 32 by the widget itself, the regions' outlines over it."""
    import time
    import warnings

    from skimage.data import chelsea

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # napari's pydantic 1 idioms
        import napari
        from qtpy.QtWidgets import QApplication

    viewer = napari.Viewer(show=False)
    try:
        viewer.window.resize(1280, 720)
        viewer.add_image(chelsea(), name="chelsea")
        _, widget = viewer.window.add_plugin_dock_widget("vek-srm", "Statistical Region Merging")
        widget.set_q(32.0)
        widget.outlines.setChecked(True)
        widget.start()
        deadline = time.monotonic() + 60
        while widget.busy and time.monotonic() < deadline:
            QApplication.processEvents()
            time.sleep(0.01)
        if widget.busy:
            raise RuntimeError("the widget did not finish within a minute")
        viewer.layers.selection.active = viewer.layers["chelsea"]
        QApplication.processEvents()
        picture = viewer.screenshot(canvas_only=False, flash=False)
    finally:
        viewer.close()
    save(np.ascontiguousarray(picture[..., :3]), "napari.png")
    print(f"napari: {widget.count} regions at Q = 32")


PICTURES = {"photographs": photographs, "napari": napari_window}


def main(names):
    unknown = [n for n in names if n not in PICTURES]
    if unknown:
        sys.exit(f"usage: python docs/make_pictures.py [{' | '.join(PICTURES)}]...")
    OUT.mkdir(exist_ok=True)
    for name in names or PICTURES:
        PICTURES[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
