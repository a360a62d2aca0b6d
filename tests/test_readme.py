"""Every code example in the README runs, and gives what it shows."""

import doctest
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), flags=re.S)


def test_readme_has_examples():
    assert any(">>>" in b for b in BLOCKS) and any(">>>" not in b for b in BLOCKS)


@pytest.mark.parametrize("block", [b for b in BLOCKS if ">>>" in b], ids=lambda b: b.splitlines()[1][:40])
def test_interactive_examples(block):
    test = doctest.DocTestParser().get_doctest(block, {}, "README", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0 and runner.tries > 0


@pytest.mark.parametrize("block", [b for b in BLOCKS if ">>>" not in b], ids=lambda b: b.splitlines()[0][:40])
@pytest.mark.slow_emulated
def test_script_examples(block):
    if "dask" in block:
        pytest.importorskip("dask.bag")
        pytest.importorskip("distributed")
    # a fresh interpreter, as a user's script would be; the pool's workers
    # need the code to live in a real __main__ module
    out = subprocess.run([sys.executable, "-c", block], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
