# Everything runs in a local virtual environment built from a Python 3.13
# interpreter; set PYTHON=/path/to/python3.13 to choose one.
PYTHON ?= $(shell scripts/find-python)
VENV   ?= .venv
VPY    := $(VENV)/bin/python
PIP    := $(VPY) -m pip --disable-pip-version-check -q

.PHONY: all build demo test clean

all: build

$(VPY):
	@test -n "$(PYTHON)" || { echo "no Python 3.13 found; set PYTHON=..." >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)

# pip builds the extension through scikit-build-core; the CMake build folder is
# kept under build/ so a rebuild only compiles what changed.
build: $(VPY)
	$(PIP) install ".[test]"

demo: build
	$(VPY) examples/demo.py examples/sample.fa

test: build
	$(VPY) -m pytest

clean:
	rm -rf build $(VENV) .pytest_cache
