"""The shipped type stubs: true to the module, and useful to a type checker."""

import ast
import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import tavrin

STUB = Path(__file__).resolve().parents[2] / "src" / "tavrin-stubs" / "__init__.pyi"


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return tree, [node for node in tree.body if isinstance(node, ast.FunctionDef)]


def runtime_signature(fn):
    """Argument names and docstring from the binding's generated __doc__."""
    first, _, doc = fn.__doc__.split("\n", 2)
    inside = first[first.index("(") + 1 : first.rindex(")")]
    names = [part.split(":")[0].strip() for part in inside.split(", ")]
    return names, doc.rstrip("\n")


def test_stub_matches_the_module():
    tree, functions = stub_functions()
    assert ast.get_docstring(tree) == tavrin.__doc__
    public = [name for name in vars(tavrin) if not name.startswith("__")]
    assert [f.name for f in functions] == public
    for f in functions:
        names, doc = runtime_signature(getattr(tavrin, f.name))
        assert [a.arg for a in f.args.args] == names, f.name
        assert ast.get_docstring(f) == doc, f.name
        assert not f.args.defaults and not f.args.kwonlyargs and not f.args.posonlyargs


def test_stub_is_installed_beside_the_module():
    site = Path(importlib.util.find_spec("tavrin").origin).parent
    assert (site / "tavrin-stubs" / "__init__.pyi").read_text() == STUB.read_text()


USES = '''
from typing import assert_type
import tavrin

class Index:
    def __index__(self) -> int:
        return 2

seq: str | bytes | bytearray = b"ACGT"
assert_type(tavrin.translate_linear("ATG"), str)
assert_type(tavrin.translate_bidi(bytearray(b"ATGAA")), str)
assert_type(tavrin.aa_to_reduced(seq), str)
assert_type(tavrin.tokenize_bytes(seq, 2), list[bytes])
assert_type(tavrin.tokenize_str(seq, k=Index()), list[str])
assert_type(tavrin.tokenize_gapped_bytes(seq, True, 78), list[bytes])
assert_type(tavrin.tokenize_gapped_str(seq=seq, k=2, mask_byte=ord("N")), list[str])

# Each line below is an error the stub must catch: --strict reports an
# ignore that silences nothing, so a missed error fails the check.
tavrin.translate_linear(memoryview(b"ATG"))  # type: ignore[arg-type]
tavrin.translate_linear(None)  # type: ignore[arg-type]
tavrin.tokenize_bytes(b"ACGT", 2.0)  # type: ignore[arg-type]
tavrin.tokenize_gapped_str(b"ACGT", 2, 78.5)  # type: ignore[arg-type]
tavrin.tokenize_str(b"ACGT")  # type: ignore[call-arg]
tavrin.translate_bidi(sequence=b"ACGT")  # type: ignore[call-arg]
wrong: list[str] = tavrin.tokenize_bytes(b"ACGT", 2)  # type: ignore[assignment]
also_wrong: bytes = tavrin.translate_linear(b"ATG")  # type: ignore[assignment]
'''


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy not installed")
@pytest.mark.slow_emulated
def test_mypy_strict_accepts_correct_use_and_catches_misuse(tmp_path):
    (tmp_path / "uses.py").write_text(textwrap.dedent(USES))
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "uses.py"],
        cwd=tmp_path, capture_output=True, text=True, env=env, timeout=300,
    )
    assert out.returncode == 0, out.stdout + out.stderr
