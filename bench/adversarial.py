"""Images built to be slow, each at a size and at four times that size.

usage: scripts/bench --adversarial [--runs N]

A ratio near 4 between the two times shows time linear in the size.
"""

import numpy as np

import vek_srm
from images import chain_row
from measure import ours, spread


def adversarial(runs):
    rng = np.random.default_rng(9)

    def checkerboard(n, top, dtype):
        return (np.indices((n, n)).sum(axis=0) % 2 * top).astype(dtype)

    def distinct(n):
        return (rng.permutation(n * n).astype(np.uint32) * (2**32 // (n * n) - 1)).reshape(n, n)

    cases = [
        (
            "chain rows x 65536, Q=0",
            vek_srm.SRM2D_u16,
            lambda k: np.tile(chain_row(65536, 65535), (16 * k, 1)).astype(np.uint16),
            0.0,
        ),
        (
            "chain row, Q=0",
            vek_srm.SRM2D_u32,
            lambda k: chain_row(2**20 * k, 2**32 - 1).astype(np.uint32)[np.newaxis],
            0.0,
        ),
        (
            "checkerboard 0/255",
            vek_srm.SRM2D_u8,
            lambda k: checkerboard(1024 if k == 1 else 2048, 255, np.uint8),
            32.0,
        ),
        (
            "checkerboard 0/2^32-1",
            vek_srm.SRM2D_u32,
            lambda k: checkerboard(1024 if k == 1 else 2048, 2**32 - 1, np.uint32),
            32.0,
        ),
        (
            "all distinct values",
            vek_srm.SRM2D_u32,
            lambda k: distinct(1024 if k == 1 else 2048),
            32.0,
        ),
        (
            "single row",
            vek_srm.SRM2D_u8,
            lambda k: rng.integers(0, 256, (1, 2_500_000 * k), np.uint8),
            32.0,
        ),
        (
            "single column",
            vek_srm.SRM2D_u8,
            lambda k: rng.integers(0, 256, (2_500_000 * k, 1), np.uint8),
            32.0,
        ),
    ]
    print(f"Median of {runs} runs.\n")
    print("| image | class | pixels | seconds | pixels x4 | seconds | ratio |")
    print("|---|---|---|---|---|---|---|")
    for name, cls, make, q in cases:
        small, large = make(1), make(4)
        t1 = spread(lambda: ours(cls, small, q), runs)[0]
        t4 = spread(lambda: ours(cls, large, q), runs)[0]
        print(
            f"| {name} | {cls.__name__} | {small.size:,} | {t1.median:.3f} | {large.size:,} |"
            f" {t4.median:.3f} | {t4.median / t1.median:.1f} |",
            flush=True,
        )
    return 0
