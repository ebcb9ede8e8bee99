"""The module's face: its docstring, its six classes and their members."""

import subprocess
import sys

import numpy as np
import pytest

import vek_srm

NAMES = ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]


def test_docstring_and_classes_in_registration_order():
    assert vek_srm.__doc__ == "Statistical Region Merging (SRM) Segmentation module"
    own = [k for k in vars(vek_srm) if not k.startswith("__")]
    assert own == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_class_identity(name):
    cls = getattr(vek_srm, name)
    assert cls.__name__ == name
    assert cls.__module__ == "vek_srm"
    assert cls.__doc__ is None
    members = [k for k in vars(cls) if not k.startswith("_")]
    assert members == ["segment", "get_result"]


def test_classes_share_no_python_base():
    bases = {getattr(vek_srm, name).__mro__[1] for name in NAMES}
    assert len(bases) == 1
    assert bases.pop().__name__ == "pybind11_object"


def test_no_instance_attributes():
    s = vek_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), 32.0)
    with pytest.raises(AttributeError):
        s.anything = 1


def test_python_subclass_works():
    class Mine(vek_srm.SRM2D_u8):
        pass

    s = Mine(np.full((2, 2), 9, np.uint8), 32.0)
    s.segment()
    assert (s.get_result() == 9).all()


def test_method_of_another_class_is_an_argument_mismatch():
    s16 = vek_srm.SRM2D_u16(np.zeros((2, 2), np.uint16), 32.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vek_srm.SRM2D_u8.segment(s16)


class SkipsInit(vek_srm.SRM2D_u8):
    pass


def unconstructed_by_new(cls):
    return cls.__new__(cls)


def unconstructed_by_failed_init(cls):
    s = cls.__new__(cls)
    with pytest.raises(RuntimeError):
        s.__init__(np.zeros((2, 2, 2, 2)), 32.0)  # one dimension too many for either
    return s


@pytest.mark.parametrize("make", [unconstructed_by_new, unconstructed_by_failed_init])
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("method", ["segment", "get_result"])
def test_methods_of_an_unconstructed_object_raise(name, make, method):
    cls = getattr(vek_srm, name)
    s = make(cls)
    with pytest.raises(TypeError, match=f"{name} object is not initialised"):
        getattr(s, method)()
    # Constructing it afterwards makes it a working object.
    s.__init__(np.full((2, 2) if name.startswith("SRM2D") else (2, 2, 2), 7, np.uint8), 32.0)
    s.segment()
    assert (s.get_result() == 7).all()


def test_subclass_without_base_init_and_copies_are_refused():
    class NoInit(vek_srm.SRM2D_u8):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        NoInit()
    s = vek_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), 32.0)
    import copy
    import pickle

    for make_copy in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError, match="cannot pickle"):
            make_copy(s)
    unconstructed = SkipsInit.__new__(SkipsInit)
    with pytest.raises(TypeError, match="not initialised"):
        unconstructed.segment()


def test_second_init_keeps_the_first_image():
    s = vek_srm.SRM2D_u8(np.full((2, 3), 5, np.uint8), 32.0)
    s.__init__(np.full((4, 4), 9, np.uint8), 32.0)
    s.segment()
    np.testing.assert_array_equal(s.get_result(), np.full((2, 3), 5, np.uint8))


def test_reimport_gives_the_same_classes():
    code = (
        "import sys, vek_srm as a\n"
        "del sys.modules['vek_srm']\n"
        "import vek_srm as b\n"
        "assert a is b and a.SRM2D_u8 is b.SRM2D_u8, (a, b)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_import_refused_in_subinterpreter():
    code = (
        "import _interpreters, sys\n"
        "i = _interpreters.create()\n"
        "r = _interpreters.exec(i, 'import vek_srm')\n"
        "assert r is not None and r.type.__name__ == 'ImportError', r\n"
        "print(r.msg)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], check=True, capture_output=True, text=True
    ).stdout
    assert "does not support loading in subinterpreters" in out
