"""Segments a grey-level PNG image with vek_srm and writes the result as PNG.

usage: python examples/segment_png.py IN.png OUT.png [-q Q]

8-bit images go through SRM2D_u8, 16-bit ones through SRM2D_u16; the result
keeps the input's bit depth. PNG is read and written with the standard
library alone (zlib), so the example needs nothing beyond NumPy.
"""

import argparse
import struct
import sys
import time
import zlib

import numpy as np

import vek_srm

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _unfilter(raw, height, row_bytes, bpp):
    """Undoes the per-row PNG filters (None, Sub, Up, Average, Paeth)."""
    out = np.zeros((height, row_bytes), np.uint8)
    prev = np.zeros(row_bytes, np.int32)
    stride = row_bytes + 1
    for y in range(height):
        kind = raw[y * stride]
        line = np.frombuffer(raw, np.uint8, row_bytes, y * stride + 1).astype(np.int32)
        if kind == 0:
            cur = line
        elif kind == 2:
            cur = (line + prev) & 0xFF
        elif kind in (1, 3, 4):
            cur = line.copy()
            for x in range(row_bytes):
                left = cur[x - bpp] if x >= bpp else 0
                up = prev[x]
                if kind == 1:
                    pred = left
                elif kind == 3:
                    pred = (left + up) >> 1
                else:
                    up_left = prev[x - bpp] if x >= bpp else 0
                    p = left + up - up_left
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                    pred = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                cur[x] = (cur[x] + pred) & 0xFF
        else:
            raise ValueError(f"corrupt PNG: unknown row filter {kind}")
        out[y] = cur
        prev = cur
    return out


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(SIGNATURE):
        raise ValueError(f"{path}: not a PNG file")
    pos, idat, header = len(SIGNATURE), [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if colour != 0 or depth not in (8, 16) or interlace:
        raise ValueError(f"{path}: only non-interlaced 8- or 16-bit grey PNG is supported")
    bpp = depth // 8
    rows = _unfilter(zlib.decompress(b"".join(idat)), height, width * bpp, bpp)
    return rows.view(">u2").astype(np.uint16) if depth == 16 else rows


def write_png(path, image):
    depth = 8 * image.dtype.itemsize
    rows = image.astype(">u2") if depth == 16 else image
    raw = b"".join(b"\0" + row.tobytes() for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", image.shape[1], image.shape[0], depth, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                + chunk(b"IEND", b""))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("-q", type=float, default=32.0,
                        help="complexity Q: smaller merges more (default 32)")
    args = parser.parse_args(argv)
    try:
        image = read_png(args.input)
    except (OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    cls = vek_srm.SRM2D_u16 if image.dtype == np.uint16 else vek_srm.SRM2D_u8
    start = time.perf_counter()
    srm = cls(image, args.q)
    srm.segment()
    result = srm.get_result()
    seconds = time.perf_counter() - start
    write_png(args.output, result)
    print(f"{args.input}: {image.shape[1]} x {image.shape[0]}, {image.dtype}, Q = {args.q:g}: "
          f"{len(np.unique(result))} grey levels left, {seconds:.3f} s -> {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
