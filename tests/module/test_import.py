"""Import behaviour: caching, subinterpreters, the interpreter version check."""

import glob
import importlib
import os
import platform
import subprocess
import sys
import textwrap

import pytest
import tavrin


def run_python(code, python=sys.executable):
    return subprocess.run(
        [python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_reimport_returns_the_cached_module_without_registering_again():
    before = tavrin.translate_linear
    del sys.modules["tavrin"]
    try:
        again = importlib.import_module("tavrin")
        assert again is tavrin
        assert again.translate_linear is before
        assert again.translate_linear(b"ATG") == "M"
    finally:
        sys.modules["tavrin"] = tavrin


def test_isolated_subinterpreter_refuses_the_module():
    result = run_python(
        f"""
        import _interpreters
        sys_path = {sys.path!r}
        interp = _interpreters.create("isolated")
        try:
            err = _interpreters.run_string(
                interp, "import sys; sys.path[:] = " + repr(sys_path) + "; import tavrin")
            print(err.type.__name__ if err else "imported")
            print(err.msg if err else "")
        finally:
            _interpreters.destroy(interp)
        """
    )
    assert result.returncode == 0, result.stderr
    kind, message = result.stdout.splitlines()[:2]
    assert kind == "ImportError"
    assert "does not support loading in subinterpreters" in message


def other_pythons():
    """Other CPython minor versions of this interpreter's architecture, newest first.

    Under qemu-user an interpreter of the host's own architecture runs natively
    beside the emulated one, and cannot load this module for another reason.
    """
    found = {}
    patterns = ["/usr/bin/python3.*", "/usr/local/bin/python3.*",
                os.path.expanduser("~/.pyenv/versions/3.*/bin/python3.*"),
                "/root/.pyenv/versions/3.*/bin/python3.*"]
    for path in sorted({p for pat in patterns for p in glob.glob(pat)}):
        name = os.path.basename(path)
        if not name[len("python"):].replace(".", "").isdigit() or name.endswith("3.13"):
            continue
        probe = run_python("import platform, sys; print('%d.%d' % sys.version_info[:2], platform.machine())",
                           python=path)
        if probe.returncode == 0 and probe.stdout.split()[1] == platform.machine():
            version = tuple(map(int, probe.stdout.split()[0].split(".")))
            if version != (3, 13) and version >= (3, 8):
                found.setdefault(version, path)
    return [found[v] for v in sorted(found, reverse=True)]


OTHERS = other_pythons()


@pytest.mark.skipif(not OTHERS, reason="no other CPython minor version of this architecture on this machine")
@pytest.mark.parametrize("python", OTHERS[:2])
def test_other_interpreter_version_is_refused(python):
    # Lazy symbol binding, so that the version check runs before any symbol the
    # other interpreter lacks is needed.
    result = run_python(
        f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("tavrin", {tavrin.__file__!r})
        spec = importlib.util.spec_from_loader("tavrin", loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("imported")
        """,
        python=python,
    )
    out = result.stdout.strip()
    version = run_python("import sys; print(sys.version)", python=python).stdout.strip()
    assert out.startswith("ImportError: Python version mismatch: module was compiled for Python 3.13"), (
        out + result.stderr
    )
    assert f"the interpreter version is incompatible: {version}." in out
