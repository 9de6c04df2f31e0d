"""The README's Python example is examples/python_example.py and prints what
the README says it prints."""
import os
import re
import shutil
import subprocess
import sys

from conftest import EXAMPLES, SOURCE


def test_readme_example(tmp_path):
    example = (EXAMPLES / "python_example.py").read_text()
    readme = (SOURCE / "README.md").read_text()
    block = re.search(r"## Python\n.*?```python\n(.*?)```", readme, re.S)
    assert block and block.group(1) == example
    (tmp_path / "examples").mkdir()
    shutil.copy(EXAMPLES / "three_groups.dat", tmp_path / "examples")
    run = subprocess.run([sys.executable, str(EXAMPLES / "python_example.py")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600,
                         env=dict(os.environ, MPLBACKEND="Agg"))
    assert run.returncode == 0, run.stderr
    assert "chosen: g = 3 q = 1" in run.stdout
    assert "-2 log Lambda, 3 against 4 components: 25.0, p = 0.88" in run.stdout
    assert (tmp_path / "classes.png").stat().st_size > 2000
