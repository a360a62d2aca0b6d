# Everything runs in local virtual environments built from a Python 3.13
# interpreter; set PYTHON=/path/to/python3.13 to choose one.
PYTHON ?= $(shell scripts/find-python)
PIPQ   := -m pip --disable-pip-version-check -q

# Test modules compiled once, into __pycache__ (pytest's assertion rewriting
# included), rather than again by every worker of every suite: where the
# environment asks for no bytecode, each emulated worker spent most of a
# minute on it.
unexport PYTHONDONTWRITEBYTECODE

# name of a venv -> its python
py = $(1)/bin/python
# The requirements of pyproject.toml's extra $(2), as pip's arguments, read by
# venv $(1)'s python.
extra = $$($(call py,$(1)) -c 'import tomllib; \
	  print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["$(2)"])')

.PHONY: all build build-test build-portable build-sanitize demo test test-native test-portable test-kernels \
        test-kernels-clang test-aarch64 test-s390x test-trainers sanitize fuzz fuzz-sanitize wheels test-wheels bench bench-e2e clean

all: build

%/bin/python:
	@test -n "$(PYTHON)" || { echo "no Python 3.13 found; set PYTHON=..." >&2; exit 1; }
	@echo "== a virtual environment in $* from $(PYTHON)"
	@$(PYTHON) -m venv $*

# The build's own requirements (pyproject.toml's build-system.requires, and
# the CMake and Ninja it runs) in each venv, and pip told to build there
# (INSTALL): in a fresh isolated environment, as pip makes by default,
# scikit-build-core starts the build folder afresh, and a rebuild of the
# same checkout compiles everything again.
%/.build-requires: pyproject.toml | %/bin/python
	@echo "== the build's requirements into $* (scikit-build-core, pybind11, CMake, Ninja)"
	@$(call py,$*) $(PIPQ) install "cmake>=3.18" ninja $$($(call py,$*) -c 'import tomllib; \
	  print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
	touch $@
INSTALL := $(PIPQ) install --no-build-isolation
# Reached through the pattern rules only: not intermediate files for make to delete.
.PRECIOUS: %/bin/python %/.build-requires

# pip builds the extension through scikit-build-core; each flavour keeps its
# CMake build folder under build/ so a rebuild only compiles what changed.
# build is what the demo needs and nothing more; build-test adds the test
# and Dask extras.
build: .venv/.build-requires
	@echo "== building tavrin into .venv (the first build compiles the C++ kernels and engine: a few minutes;"
	@echo "   later builds of this checkout compile only what changed, in build/)"
	@$(call py,.venv) $(INSTALL) .

build-test: .venv/.build-requires
	@echo "== building tavrin into .venv with what the tests use (the first build takes a few minutes:"
	@echo "   the C++ kernels and engine, then pyarrow, tokenizers, transformers, pysam, Dask, ...)"
	@$(call py,.venv) $(INSTALL) ".[test,scale]"

# The other builds the suite runs against (portable, sanitizer) share .venv's
# test requirements: each is installed alone into build/<name>-site and run
# by build/python-<name>, .venv's interpreter with that folder first on the
# path.  A venv apiece installed the same requirements again, a minute each.
# $(1): the build's name; $(2): its pip options; $(3): the environment it
# runs in.
site_install = $(call py,.venv) $(INSTALL) --no-deps --upgrade --target build/$(1)-site . $(2) && \
	printf '\043!/bin/sh\nPYTHONPATH="%s$${PYTHONPATH:+:$$PYTHONPATH}" exec "%s" "$$@"\n' \
	  "$(abspath build/$(1)-site)" "$(abspath .venv/bin/python)" > build/python-$(1) && \
	chmod +x build/python-$(1) && \
	$(3) build/python-$(1) -c 'import sys, tavrin, tavrin_bulk._engine as e; \
	  assert all(m.__file__.startswith(sys.argv[1]) for m in (tavrin, e)), "not the $(1) build"' "$(abspath build/$(1)-site)"

# The same module without the AVX2 kernels: the portable loops, tested on
# machines that would otherwise always pick the vector code.
PORTABLE_FLAGS := -C build-dir=build/portable -C cmake.define.TAVRIN_PORTABLE=ON
build-portable: build-test
	@echo "== building the portable flavour (no vector kernels) into build/portable-site"
	@$(call site_install,portable,$(PORTABLE_FLAGS))

# The suite runs on every core (pytest-xdist), a test to whichever worker is
# free; PYTEST_WORKERS=0 runs it in this process.
PYTEST_WORKERS ?= auto
export PYTEST_WORKERS
PYTEST = -m pytest -n $(PYTEST_WORKERS) --dist worksteal

demo: build
	@echo "== the demo on examples/sample.fa and the files beside it"
	@$(call py,.venv) examples/demo.py examples/sample.fa

test-native: build-test
	@echo "== the whole suite against the build in .venv"
	@$(call py,.venv) $(PYTEST)

test-portable: build-portable
	@echo "== the whole suite against the portable build"
	@build/python-portable $(PYTEST) -q

test: test-native test-portable test-kernels

# The tests that read what the trainers read (megatron-core's IndexedDataset,
# torch's DataLoader and tensors), with those installed into .venv: torch is
# gigabytes, so the plain test run goes without it and they skip there.
# torch's Linux wheels on the package index are its CUDA build: some 3 GB
# fetched and 6 GB installed, so pip keeps no second copy in its cache, and
# where the disk has not the room for it the stage says so and runs nothing
# (a half-installed torch would fail every test that imports it).
TRAINERS_DISK_GB ?= 12
test-trainers: build-test
	@if ! $(call py,.venv) -c 'import torch, megatron.core' >/dev/null 2>&1; then \
	  free=$$(df -Pk .venv | awk 'NR == 2 { print int($$4 / 1048576) }'); \
	  if [ "$$free" -lt $(TRAINERS_DISK_GB) ]; then \
	    echo "make test-trainers: skipped: torch and megatron-core need about $(TRAINERS_DISK_GB) GB of disk, $$free GB free here"; \
	    exit 0; fi; \
	  echo "== torch and megatron-core into .venv (a few GB; $$free GB free)"; \
	  $(call py,.venv) $(PIPQ) install --no-cache-dir $(call extra,.venv,trainers) || exit 1; \
	fi; \
	$(call py,.venv) $(PYTEST) -q tests/jobs/test_tokenize_megatron.py tests/genome tests/tokens tests/batch

# The byte kernels and their C++ tests build with CMake alone: no Python, no
# pybind11.  CMake itself comes from the package index into .venv.
CMAKE := .venv/bin/cmake
CTEST := .venv/bin/ctest
KERNEL_TESTS := -DTAVRIN_MODULE=OFF -DTAVRIN_KERNEL_TESTS=ON

# ctest's verbose log, cut to what the test program says (all of it on failure).
run_kernel_tests = cd $(1) && ../../$(CTEST) --output-on-failure -V > ctest.log 2>&1; rc=$$?; \
	if [ $$rc -eq 0 ]; then sed -n '/^1: \(Test\|Working\)/d; s/^1: //p; /tests passed/p' ctest.log; \
	else cat ctest.log; fi; exit $$rc

$(CMAKE): .venv/bin/python
	@echo "== CMake into .venv"
	@$(call py,.venv) $(PIPQ) install "cmake>=3.18"

# Every kernel implementation this CPU runs, against the plain rules.  Only
# the test program is built: the engine beside it was compiled by the module's
# build (clang and the cross compilers build it all, to check it compiles).
test-kernels: $(CMAKE)
	@echo "== the C++ kernel tests: every implementation this CPU runs, against the plain rules"
	@$(CMAKE) -S . -B build/kernels $(KERNEL_TESTS) >/dev/null
	@$(CMAKE) --build build/kernels -j 2 --target kernel_tests >/dev/null
	@$(call run_kernel_tests,build/kernels)

# The same with clang, the compiler of the macOS wheels: its way of compiling
# the x86 vector code for one region of a file differs from GCC's.
test-kernels-clang: $(CMAKE)
	@command -v clang++ >/dev/null 2>&1 || { echo "make test-kernels-clang needs clang: apt-get install clang" >&2; exit 1; }
	$(CMAKE) -S . -B build/kernels-clang -DCMAKE_CXX_COMPILER=clang++ $(KERNEL_TESTS) >/dev/null
	$(CMAKE) --build build/kernels-clang -j 2 >/dev/null
	@$(call run_kernel_tests,build/kernels-clang)

# The same tests cross-compiled for another processor and run under
# qemu-user: the NEON kernels on aarch64, and on s390x (big-endian) the
# portable loops, which read eight bytes at a time.  Timings under emulation
# mean nothing.
cross_tools = @command -v $(1)-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-$(1) >/dev/null 2>&1 || { \
	  echo "make test-$(1) needs Debian's g++-$(1)-linux-gnu and qemu-user:" >&2; \
	  echo "  apt-get install g++-$(1)-linux-gnu qemu-user" >&2; exit 1; }
cross_test = $(CMAKE) -S . -B build/$(1) -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux.cmake -DTAVRIN_CROSS=$(1) \
	  $(KERNEL_TESTS) >/dev/null && $(CMAKE) --build build/$(1) -j 2 >/dev/null

test-aarch64 test-s390x: test-%:
	$(call cross_tools,$*)
	$(MAKE) --no-print-directory $(CMAKE)
	$(call cross_test,$*)
	@$(call run_kernel_tests,build/$*)

# AddressSanitizer and UndefinedBehaviorSanitizer: an unoptimised, unstripped
# build without link-time optimisation, run under the ordinary interpreter with
# the sanitizer runtime (and libstdc++, which it must precede for C++
# exceptions) preloaded.  Python's own allocator is bypassed so that ASan sees
# every object.  Leak detection is off: the interpreter keeps memory until
# exit by design; leaks are checked by the suite itself.
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1
CXX_FOR_SAN ?= g++
SAN_ENV = LD_PRELOAD="$$($(CXX_FOR_SAN) -print-file-name=libasan.so) $$($(CXX_FOR_SAN) -print-file-name=libstdc++.so)" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

build-sanitize: build-test
	@echo "== building the AddressSanitizer + UBSan flavour (Debug) into build/sanitize-site"
	@$(call site_install,sanitize,-C build-dir=build/sanitize -C cmake.build-type=Debug -C install.strip=false \
	  -C cmake.define.TAVRIN_EXTRA_FLAGS="$(SAN_FLAGS)",$(SAN_ENV))

sanitize: build-sanitize $(CMAKE)
	$(CMAKE) -S . -B build/kernels-sanitize $(KERNEL_TESTS) -DCMAKE_BUILD_TYPE=Debug \
	  -DTAVRIN_EXTRA_FLAGS="$(SAN_FLAGS)" >/dev/null
	$(CMAKE) --build build/kernels-sanitize -j 2 --target kernel_tests >/dev/null
	ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build/kernels-sanitize/kernel_tests
	$(SAN_ENV) build/python-sanitize $(PYTEST) -q

# Coverage-guided fuzzing against the Python models, every function in turn:
# on the release build, then on the sanitizer build (where a memory error
# stops the run even when the result happens to match).
FUZZ_SECONDS ?= 45
FUZZ_SANITIZE_SECONDS ?= 15
FUNCTIONS := translate_linear translate_bidi aa_to_reduced tokenize_bytes tokenize_str \
             tokenize_gapped_bytes tokenize_gapped_str
fuzz_run = for f in $(FUNCTIONS); do \
	  echo "$$f, $(1):" && mkdir -p build/fuzz/$$f && \
	  $(2) $(1) fuzz/fuzz_tavrin.py --function $$f -max_total_time=$(3) \
	    -use_value_profile=1 -print_final_stats=1 -artifact_prefix=build/fuzz/ build/fuzz/$$f \
	    2>&1 | grep -E "^(Done|stat::number_of_executed_units)|ERROR|Error:|  module|  model" ; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; done; \
	for t in engine kmer_ids families genome bpe tracks; do \
	  echo "$$t, $(1):" && mkdir -p build/fuzz/$$t && \
	  $(2) $(1) fuzz/fuzz_$$t.py -max_total_time=$(3) -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/$$t- build/fuzz/$$t \
	    2>&1 | grep -E "^(Done|stat::number_of_executed_units)|ERROR|Error:|  engine|  model" ; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; done

# atheris once, after build-test (never two pips in .venv at once: make -j2
# fuzz fuzz-sanitize runs both side by side).
.venv/.fuzz-requires: pyproject.toml | build-test
	$(call py,.venv) $(PIPQ) install $(call extra,.venv,fuzz)
	touch $@

fuzz: build-test .venv/.fuzz-requires
	@bash -c '$(call fuzz_run,.venv/bin/python,,$(FUZZ_SECONDS))'

fuzz-sanitize: build-sanitize .venv/.fuzz-requires
	@bash -c '$(call fuzz_run,build/python-sanitize,$(SAN_ENV),$(FUZZ_SANITIZE_SECONDS))'

# Release files: the sdist and manylinux_2_17 wheels for x86-64 and aarch64,
# built by zig (pinned in the release extra, installed into .venv-release),
# each tested as installed; see scripts/build-wheels and scripts/test-wheels.
.venv-release/.installed: pyproject.toml .venv-release/bin/python
	$(call py,.venv-release) $(PIPQ) install $(call extra,.venv-release,release)
	touch $@

wheels: .venv-release/.installed
	scripts/build-wheels

test-wheels: .venv-release/.installed $(CMAKE)
	PYTHON=$(PYTHON) scripts/test-wheels $(WHEEL_ARCHS)

# The release wheel beside the GCC build: installed alone (with the bench
# extras) into a fresh environment.
BENCH_RELEASE := build/bench-release-venv
bench: build-test build-portable wheels $(CMAKE)
	$(call py,.venv) $(INSTALL) ".[bench]"
	rm -rf $(BENCH_RELEASE) && $(PYTHON) -m venv $(BENCH_RELEASE)
	$(call py,$(BENCH_RELEASE)) $(PIPQ) install "$$(ls dist/*manylinux_2_17_x86_64.whl)[bench]"
	$(CMAKE) -S . -B build/kernels $(KERNEL_TESTS) >/dev/null
	$(CMAKE) --build build/kernels -j 2 >/dev/null
	$(call py,.venv) benchmarks/bench.py --portable-python build/python-portable \
	  --release-python $(BENCH_RELEASE)/bin/python --kernel-bench build/kernels/kernel_bench

# The recipe, end to end, against seqkit, EMBOSS transeq and Biopython on
# generated files (about 100 MB under build/bench-data); a missing tool is
# skipped and named.  apt-get install seqkit emboss brings the two tools.
bench-e2e: build-test
	$(call py,.venv) $(INSTALL) ".[bench,recipes]"
	$(call py,.venv) benchmarks/end_to_end.py --docs

clean:
	rm -rf build dist .venv .venv-release .pytest_cache
