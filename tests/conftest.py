import numpy as np
import pytest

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


@pytest.fixture(params=CLASSES, ids=class_id)
def segmenter(request):
    return request.param


def run(cls, image, q=32.0):
    s = cls(image, q)
    s.segment()
    return s.get_result()
