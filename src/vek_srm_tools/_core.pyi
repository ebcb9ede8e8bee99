"""The compiled part of vek_srm_tools.segment"""

from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

max_channels: int
max_pixels: int

class Engine:
    def __init__(
        self,
        image: NDArray[np.unsignedinteger[Any]],
        levels: int,
        mask: NDArray[np.uint8] | None = None,
        segmented: int = -1,
    ) -> None: ...
    def merge(
        self, q: float, progress: Callable[[float], object] | None = None, keep_order: bool = True
    ) -> int: ...
    def result(
        self,
        min_size: int = 0,
        offset: int = 0,
        values: NDArray[np.floating[Any]] | None = None,
        progress: Callable[[float], object] | None = None,
    ) -> tuple[
        NDArray[np.int32],
        int,
        NDArray[np.int64],
        NDArray[np.float64],
        NDArray[np.unsignedinteger[Any]] | None,
    ]: ...
    def release(self) -> None: ...
