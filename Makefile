# Everything runs in local virtual environments built from a Python 3.13
# interpreter; set PYTHON=/path/to/python3.13 to choose one.
PYTHON ?= $(shell scripts/find-python)
PIPQ   := -m pip --disable-pip-version-check -q

# name of a venv -> its python
py = $(1)/bin/python

.PHONY: all build build-portable demo test test-native test-portable bench clean

all: build

%/bin/python:
	@test -n "$(PYTHON)" || { echo "no Python 3.13 found; set PYTHON=..." >&2; exit 1; }
	$(PYTHON) -m venv $*

# pip builds the extension through scikit-build-core; each flavour keeps its
# CMake build folder under build/ so a rebuild only compiles what changed.
build: .venv/bin/python
	$(call py,.venv) $(PIPQ) install ".[test]"

# The same module without the AVX2 kernels: the portable loops, tested on
# machines that would otherwise always pick the vector code.
build-portable: .venv-portable/bin/python
	$(call py,.venv-portable) $(PIPQ) install ".[test]" \
	  -C build-dir=build/portable -C cmake.define.TAVRIN_PORTABLE=ON

demo: build
	$(call py,.venv) examples/demo.py examples/sample.fa

test-native: build
	$(call py,.venv) -m pytest

test-portable: build-portable
	$(call py,.venv-portable) -m pytest -q

test: test-native test-portable

bench: .venv/bin/python
	$(call py,.venv) $(PIPQ) install ".[bench]"
	$(call py,.venv) benchmarks/bench.py

clean:
	rm -rf build .venv .venv-portable .pytest_cache
