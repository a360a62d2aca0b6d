"""Check an installed tavrin distribution from outside the source tree.

Run by `make test-wheels` with the interpreter of a fresh virtual environment
into which only the built wheel was installed (or with a foreign interpreter
and the folder the wheel was installed into, as the second argument).
"""

import importlib.metadata
import importlib.util
import subprocess
import sys
import tomllib
from pathlib import Path

root = Path(sys.argv[1])
installed_in = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(sys.prefix)
expected = tomllib.loads((root / "pyproject.toml").read_text())["project"]["version"]

import tavrin  # noqa: E402

origin = Path(tavrin.__file__)
assert installed_in in origin.parents, f"not the installed wheel: {origin}"
version = importlib.metadata.version("tavrin")
assert version == expected, (version, expected)
assert (origin.parent / "tavrin-stubs" / "__init__.pyi").is_file(), "type stubs missing"
assert tavrin.translate_bidi(b"ATGAAACCCGGGTTTACGTACAAAAAAA") == "MKPG_LRTKK"
demo = subprocess.run([sys.executable, str(root / "examples" / "demo.py"), str(root / "examples" / "sample.fa")],
                      capture_output=True, text=True, check=True)
assert "MAIVMGR*KGAR*" in demo.stdout
# The file package's engine, from the same wheel, and the job through it.
from tavrin_bulk import _engine  # noqa: E402

engine = Path(_engine.__file__)
assert installed_in in engine.parents, f"not the installed wheel's engine: {engine}"
cutter = _engine.Cutter(fastq=True)
cutter.push(b"@r\natgGCCtaa\n+\nIIIIIIIII\n")
assert bytes(_engine.Translation(fastq=True).run(cutter.finish())[0]) == b">r\nMA*\n"
print(f"tavrin {version} from {origin.name} and its engine {engine.name}: import, stubs, the demo, a FASTQ record")
