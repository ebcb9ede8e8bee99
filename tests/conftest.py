import pytest

from helpers import CLASSES, class_id


@pytest.fixture(params=CLASSES, ids=class_id)
def segmenter(request):
    return request.param
