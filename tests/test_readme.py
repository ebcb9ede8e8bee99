"""The README's example of the function runs as it stands and prints what
its comments say."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def test_function_example_runs_as_written(tmp_path):
    text = README.read_text()
    section = text[text.index("## Python: `vek_srm_tools.segment`"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    (tmp_path / "example.py").write_text(code)
    out = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    assert out[0] == "2"
    assert out[1] == "[1 1 1] [6000 6000]"
    assert out[2] == "[  0. 200.]"
    assert out[3].startswith("1 6000.0 ") and out[4].startswith("2 6000.0 ")
    assert out[5].startswith("2 [[150.   0.   0.]")
