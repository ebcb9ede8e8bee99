"""The command line: its arguments, their types and the help."""

import argparse
import sys

from ..segmentation import limits
from .exits import EXIT_CODES, USAGE


def version():
    from importlib import metadata

    try:
        return metadata.version("vek_srm")
    except metadata.PackageNotFoundError:
        return "unknown"


def q_value(text):
    try:
        q = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"Q must be a number, got {text!r}") from None
    problem = limits.q_problem(q)
    if problem:
        raise argparse.ArgumentTypeError(f"Q {problem}, got {text}")
    return q


def q_values(text):
    """One Q or several, separated by commas: "4,8,16"."""
    return [q_value(part.strip()) for part in text.split(",")]


def count_value(least):
    def value(text):
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"a whole number is needed, got {text!r}") from None
        if n < least:
            raise argparse.ArgumentTypeError(f"at least {least} is needed, got {n}")
        problem = limits.count_problem(n, least)
        if problem:
            raise argparse.ArgumentTypeError(problem)
        return n

    return value


class Parser(argparse.ArgumentParser):
    """Every error with one prefix, `vek-srm: error:`, subcommands' too."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(USAGE, f"vek-srm: error: {message}\n")


def jobs_value(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--jobs takes a whole number, got {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError("--jobs must be at least 1")
    return n


def chunks_value(text):
    """The blocks' extents: one whole number for every axis, or one per
    spatial axis ("64,256,256")."""
    parts = text.split(",")
    try:
        values = [int(p) for p in parts]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"--chunks takes N or Z,Y,X (whole numbers), got {text!r}"
        ) from None
    if len(values) > 3 or min(values) < 1:
        raise argparse.ArgumentTypeError(f"--chunks takes N or Z,Y,X, each at least 1, got {text}")
    return values[0] if len(values) == 1 else tuple(values)


def levels_value(text):
    if text in ("auto", "dtype"):
        return None if text == "auto" else text
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"--levels takes auto, dtype or a whole number, got {text!r}"
        ) from None
    if limits.levels_problem(n):
        raise argparse.ArgumentTypeError(f"--levels must be from 2 to 2^32, got {n}")
    return n


def range_value(text):
    """LO,HI, each a number or a percentile as p99.5: numbers as floats,
    percentiles as the text the function takes."""
    parts = [part.strip() for part in text.split(",")]
    ends = []
    for part in parts if len(parts) == 2 else ():
        if part[:1] in ("p", "P"):
            try:
                share = float(part[1:])
            except ValueError:
                break
            if not 0 <= share <= 100:
                raise argparse.ArgumentTypeError(
                    f"--range: a percentile is p0 to p100, got {part!r}"
                )
            ends.append(f"p{share:g}")
        else:
            try:
                ends.append(float(part))
            except ValueError:
                break
    if len(ends) != 2:
        raise argparse.ArgumentTypeError(
            f"--range takes LO,HI, two numbers or percentiles as p0.5,p99.5, got {text!r}"
        )
    low, high = ends
    numbers = [v for v in ends if isinstance(v, float)]
    if len(numbers) == 2 and limits.range_problem(low, high):
        raise argparse.ArgumentTypeError(f"--range needs finite LO < HI, got {text}")
    if any(v != v or v in (float("inf"), float("-inf")) for v in numbers):
        raise argparse.ArgumentTypeError(f"--range needs finite LO < HI, got {text}")
    if not numbers and float(low[1:]) >= float(high[1:]):
        raise argparse.ArgumentTypeError(
            f"--range: the low percentile must be below the high one, got {text}"
        )
    return low, high


def nodata_value(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"--nodata takes a number (or nan), got {text!r}"
        ) from None


def channel_value(text):
    """A channel number, or several separated by commas ("3,2,1"): an int,
    or a tuple of them in the order given."""
    try:
        numbers = [int(part) for part in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"--channel takes a channel number from 0, or several as 3,2,1, got {text!r}"
        ) from None
    if any(n < 0 for n in numbers):
        raise argparse.ArgumentTypeError("--channel counts from 0")
    return numbers[0] if len(numbers) == 1 else tuple(numbers)


def parser():
    common = argparse.ArgumentParser(add_help=False)
    # SUPPRESS, so that --debug after the subcommand does not reset one before it.
    common.add_argument(
        "--debug", action="store_true", default=argparse.SUPPRESS, help="show tracebacks of errors"
    )
    p = Parser(
        prog="vek-srm",
        parents=[common],
        description="Statistical Region Merging of grey, colour and multichannel images "
        "and volumes.",
        epilog=EXIT_CODES,
    )
    p.add_argument("--version", action="version", version=f"vek-srm {version()}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    seg = sub.add_parser(
        "segment",
        parents=[common],
        epilog=EXIT_CODES,
        help="segment an image file, or every image of a folder",
        description="Segments IN into OUT. Reads PNG, JPEG, TIFF (a multi-page TIFF is a "
        "volume; ImageJ, OME-TIFF, GeoTIFF), .npy, NIfTI (.nii, .nii.gz), "
        "DICOM (a file, or a folder of slices) and zarr / OME-Zarr stores; "
        "writes the format OUT's suffix names, keeping the bit depth and what "
        "the file says about its pixels (spacing, affine, CRS, nodata, channel "
        "names). A time axis is segmented one time point at a time with one "
        "number of levels. OUT may be an existing folder: the result goes "
        "into it under IN's name. With a folder IN, OUT is a folder and every "
        "image in IN is segmented into it under the same name, JPEG as PNG. "
        "Colour is segmented in colour, alpha is dropped. "
        "No output may be an input; files are replaced only when complete.",
    )
    seg.add_argument("input", metavar="IN")
    seg.add_argument(
        "output",
        metavar="OUT",
        nargs="?",
        help="the result; left out with several Q or --regions, to see a table instead",
    )
    seg.add_argument(
        "-q",
        type=q_values,
        action="append",
        metavar="Q",
        help="complexity, finite and above 0: smaller merges more (default "
        "32); several, as -q 4,8,16 or -q 4 -q 8 and no OUT, print a "
        "table of Q and the regions each gives, writing nothing",
    )
    seg.add_argument(
        "--regions",
        type=count_value(1),
        metavar="N",
        help="pick the Q that gives about N regions, instead of -q; the Q picked is "
        "shown (without OUT, for every time point, and nothing is written)",
    )
    seg.add_argument(
        "--min-size",
        type=count_value(0),
        default=0,
        metavar="K",
        help="merge every region smaller than K pixels into its most similar neighbour",
    )
    seg.add_argument(
        "--levels",
        type=levels_value,
        default=None,
        metavar="auto|dtype|N",
        help="levels g of the merge bound: auto (default: from the span of the "
        "values, 256 for 8-bit), dtype (the pixel type's range, as the "
        "classes), or a number",
    )
    seg.add_argument(
        "--range",
        type=range_value,
        default=None,
        metavar="LO,HI",
        dest="value_range",
        help="the values segmented, each end a number or a percentile of the "
        "segmented values (p0.5,p99.5; 1000,p99): integer values beyond it "
        "are clipped to it, and the levels follow from its span; float "
        "pixels need it, and refuse values beyond an end given as a number",
    )
    seg.add_argument(
        "--mask",
        metavar="FILE",
        help="an image of the same shape, one channel, in the image's axis order "
        "as read (NIfTI: i, j, k): only its nonzero pixels are segmented; the "
        "others get label 0",
    )
    seg.add_argument(
        "--nodata",
        type=nodata_value,
        default=None,
        metavar="V",
        help="pixels whose every channel is V are not segmented (label 0); "
        "default: the file's own nodata value",
    )
    seg.add_argument(
        "--channel",
        type=channel_value,
        default=None,
        metavar="N[,N...]",
        help="segment channel N (from 0) alone, and write it alone; several, as "
        "3,2,1, are segmented together and written in the order given, with "
        "their names",
    )
    seg.add_argument(
        "--rescale",
        action="store_true",
        help="map 64-bit pixels, or floats without --range, linearly onto uint16",
    )
    seg.add_argument(
        "--npy-volume",
        action="store_true",
        help="read a .npy of shape (D, H, 3) or (D, H, 4) as a volume, not colour",
    )
    seg.add_argument(
        "--grey",
        action="store_true",
        help="turn colour into grey (ITU-R 601 luminance) before segmenting",
    )
    seg.add_argument(
        "--labels",
        metavar="FILE",
        help="also write the label image, every region numbered from 1: TIFF, "
        ".npy or 16-bit PNG; for a folder IN, a folder (NAME.labels.tif)",
    )
    seg.add_argument(
        "--compare",
        metavar="FILE.png",
        help="also write input, segmentation and boundaries side by side",
    )
    seg.add_argument(
        "--table",
        metavar="FILE",
        help="also write the table of regions, .csv or .parquet: per region (and "
        "time point) its label, size in pixels and in the file's units, mean of "
        "every channel in the file's values, bounding box, centroid in pixels, "
        "in physical units and in the world (NIfTI/DICOM affine, GeoTIFF transform); "
        "for a folder IN, a folder (NAME.csv)",
    )
    seg.add_argument(
        "--polygons",
        metavar="FILE",
        help="also write every region as a (multi)polygon feature, .gpkg or "
        ".geojson, in the raster's CRS, with the table's columns as attributes; "
        "the image needs a CRS (a GeoTIFF)",
    )
    seg.add_argument(
        "--stats",
        action="store_true",
        help="print the number of regions, their sizes and the time taken",
    )
    seg.add_argument(
        "--jobs",
        type=jobs_value,
        default=None,
        metavar="N",
        help="worker processes for a folder, threads for --chunks (default: one per core)",
    )
    seg.add_argument(
        "--chunks",
        type=chunks_value,
        default=None,
        metavar="N|Z,Y,X",
        help="segment a zarr / OME-Zarr store block by block, in blocks of N voxels a "
        "side (or Z,Y,X), never reading it whole; OUT (and --labels) are zarr stores",
    )
    seg.add_argument(
        "--overlap",
        type=count_value(0),
        default=None,
        metavar="N",
        help="with --chunks: voxels of context on each side of a block (default 0)",
    )
    seg.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        default=None,
        help="with --chunks: run on the Dask scheduler at ADDRESS (tcp://host:port) "
        "instead of local threads",
    )

    demo = sub.add_parser(
        "demo",
        parents=[common],
        epilog=EXIT_CODES,
        help="segment the sample photograph that comes with vek-srm",
        description="Writes the sample photograph, its segmentation and "
        "the comparison picture into FOLDER.",
    )
    demo.add_argument("folder", metavar="FOLDER", nargs="?", default="vek-srm-demo")
    demo.add_argument(
        "-q",
        type=q_value,
        default=32.0,
        metavar="Q",
        help="complexity, finite and above 0: smaller merges more (default 32)",
    )
    p.subcommands = {"segment": seg, "demo": demo}
    return p


def settings(args):
    """The plan.Settings a command line asks for."""
    # Imported here: --help and --version load neither NumPy nor the files.
    from ..batch.plan import Settings

    return Settings(
        q=args.q,
        rescale=args.rescale,
        npy_colour=not args.npy_volume,
        grey=args.grey,
        regions=args.regions,
        min_size=args.min_size,
        levels=args.levels,
        value_range=args.value_range,
        nodata=args.nodata,
        mask=args.mask,
        channel=args.channel,
    )
