"""The package's layers, read from its own code: each module imports only
its own layer and those below (the function, then files, then batch, then
the front ends, which never import each other), no private name crosses
modules, and the file layer works without loading a compiled module."""

import ast
import pathlib
import subprocess
import sys

import pytest

import vek_srm_tools

PACKAGE = pathlib.Path(vek_srm_tools.__file__).parent
LAYERS = {"segmentation": 0, "formats": 1, "batch": 2, "cli": 3, "napari": 3}
# The compiled parts: the function's engine, and the six classes.
COMPILED = {"vek_srm_tools._core": "segmentation", "vek_srm": "segmentation"}


def modules():
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        yield "vek_srm_tools" + "".join("." + p for p in parts), path


def imports(name, path):
    """(imported module, names taken from it, line) for every import of the
    module's code, relative ones resolved."""
    tree = ast.parse(path.read_text(), str(path))
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, [], node.lineno
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")
                anchor = anchor[: len(anchor) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            taken = [a.name for a in node.names]
            yield base, taken, node.lineno
            # "from . import formats" imports a module too.
            for t in taken:
                yield f"{base}.{t}", [], node.lineno


def layer(module):
    parts = module.split(".")
    return parts[1] if len(parts) > 1 and parts[0] == "vek_srm_tools" else None


MODULES = dict(modules())


def test_every_module_belongs_to_a_layer():
    strays = [
        m
        for m in MODULES
        if layer(m) not in LAYERS
        and m != "vek_srm_tools"
        and m not in ("vek_srm_tools.__main__", "vek_srm_tools._core")
    ]
    assert strays == []


@pytest.mark.parametrize("name", [m for m in MODULES if layer(m) in LAYERS])
def test_imports_run_down_the_layers_only(name):
    own = layer(name)
    wrong = []
    for module, taken, line in imports(name, MODULES[name]):
        if module in COMPILED:
            if own != COMPILED[module]:
                wrong.append(f"line {line}: {module} (compiled) in the {own} layer")
            continue
        other = layer(module)
        if other is None or other == own or module == "vek_srm_tools":
            if module == "vek_srm_tools" and any(
                t not in LAYERS and t != "SAMPLE" and f"{module}.{t}" not in COMPILED
                for t in taken
            ):
                wrong.append(f"line {line}: takes {taken} from the package's face")
            continue
        if other not in LAYERS:
            continue
        if LAYERS[other] >= LAYERS[own]:
            wrong.append(f"line {line}: {module} ({other}) from the {own} layer")
    assert wrong == [], name


@pytest.mark.parametrize("name", list(MODULES))
def test_no_private_name_crosses_modules(name):
    """A private name (one underscore) is used only in its module; a private
    module (napari._layers) only in its own package."""
    wrong = []
    package = name if MODULES[name].name == "__init__.py" else name.rpartition(".")[0]
    for module, taken, line in imports(name, MODULES[name]):
        if not module.startswith("vek_srm_tools") or module in COMPILED:
            continue
        for t in taken:
            if (
                t.startswith("_")
                and not t.startswith("__")
                and f"{module}.{t}" not in MODULES
                and f"{module}.{t}" not in COMPILED
            ):
                wrong.append(f"line {line}: {t} from {module}")
        if module not in MODULES:
            continue
        parts = module.split(".")
        private = [i for i, p in enumerate(parts) if p.startswith("_")]
        if private and not package.startswith(".".join(parts[: private[0]])):
            wrong.append(f"line {line}: the private module {module}")
    tree = ast.parse(MODULES[name].read_text())
    imported = {
        a.asname or a.name
        for n in ast.walk(tree)
        if isinstance(n, ast.ImportFrom)
        and (n.level or (n.module or "").startswith("vek_srm_tools"))
        for a in n.names
    }
    for node in ast.walk(tree):
        if (
            isinstance(node, ast.Attribute)
            and isinstance(node.value, ast.Name)
            and node.value.id in imported
            and node.attr.startswith("_")
            and not node.attr.startswith("__")
        ):
            wrong.append(f"line {node.lineno}: {node.value.id}.{node.attr}")
    assert wrong == [], name


def test_the_file_layer_loads_no_compiled_module(tmp_path):
    code = f"""
import sys
import numpy as np
from vek_srm_tools import formats
formats.write_image({str(tmp_path / "a.png")!r}, np.zeros((4, 5), np.uint8))
formats.read({str(tmp_path / "a.png")!r})
print(sorted(m for m in ("vek_srm", "vek_srm_tools._core") if m in sys.modules))
"""
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[]"]


def test_the_compiled_limits_are_the_rules():
    from vek_srm_tools import _core
    from vek_srm_tools.segmentation import limits

    assert (limits.MAX_PIXELS, limits.MAX_CHANNELS) == (_core.max_pixels, _core.max_channels)
