# The two commands of the README: `make demo` and `make test`.  Both set up
# .venv, install the pinned dependencies from PyPI and the platform stand-ins
# (standins/), and build the modules in place.
# PYTHON, VENV and BUILD pick another interpreter with its own environment and
# build folder (e.g. PYTHON=python3.10 VENV=.venv-3.10 BUILD=build/dev-3.10); the
# in-place modules carry the interpreter's tag in their names, so builds coexist.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD ?= build/dev
JOBS ?= $(shell nproc)
# Tests and the demo run with a throw-away home, never the real one.
SCRATCH := $(CURDIR)/build/scratch-home
# Every file and folder of the stand-ins: an edit, a new or a removed file
# reinstalls them.
STANDINS := $(shell find standins -name __pycache__ -prune -o -print)

.PHONY: all demo test build venv sysdeps native-test pytest bench fuzz fuzz-native stubs clean

all: build

$(VENV)/.installed: requirements.txt requirements-dev.txt
	@# PYTHON as on the PATH, else (pythonX.Y) under pyenv's versions, as .ci/run finds it.
	@base=$$(bash tools/find_python.sh $(PYTHON)) || { echo "$(PYTHON): no such interpreter on the PATH or under pyenv's versions"; exit 1; }; \
	  echo "venv: $(VENV) with $$base, dependencies from requirements-dev.txt"; \
	  $$base -c 'import sys; assert sys.version_info >= (3, 10), "Python 3.10 or newer needed"' && \
	  { test -x $(PY) || $$base -m venv $(VENV); } && \
	  echo "$$base" > $(VENV)/.base-python
	@# An environment left by another interpreter would mix two sets of wheels.
	@$(PY) -c 'import sys, subprocess; want = subprocess.check_output([sys.argv[1], "-c", "import sys; print(sys.version_info[:2])"], text=True).strip(); assert str(sys.version_info[:2]) == want, "$(VENV) holds Python %s, not %s: remove it or pick another VENV=" % (sys.version_info[:2], want)' $$(cat $(VENV)/.base-python)
	@$(PY) -m pip install --quiet --upgrade pip
	@$(PY) -m pip install --quiet -r requirements-dev.txt
	@$(PY) -c 'import site, os; open(os.path.join(site.getsitepackages()[0], "orbisk-dev.pth"), "w").write(os.path.abspath("src") + "\n")'
	@touch $@

# The stand-ins as a distribution of their own, installed (not linked) like the
# real platform would be.
$(VENV)/.standins: $(VENV)/.installed $(STANDINS)
	@echo "venv: installing the platform stand-ins (standins/) into $(VENV)"
	@$(PY) -m pip install --quiet --no-deps --no-build-isolation --force-reinstall ./standins
	@touch $@

venv: $(VENV)/.installed $(VENV)/.standins

# GoogleTest and ccache come from the distribution when we may install them.
sysdeps:
	@bash tools/sysdeps.sh

build: venv sysdeps
	@mkdir -p $(BUILD)
	flock build/.build.lock bash tools/build.sh "$(PY)" "$(BUILD)" "$(JOBS)" $(T)

native-test: build
	@if [ -f $(BUILD)/native_tests ]; then \
	  cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS); \
	elif [ -n "$$CI" ]; then echo "native tests not built (GoogleTest missing)"; exit 1; \
	else echo "native tests not built (GoogleTest missing)"; fi

# The wheel tests run under the throw-away home but build with the compiler
# cache that the development build filled (looked up before HOME changes).
pytest: build
	rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	CCACHE_DIR="$$(ccache -k cache_dir 2>/dev/null)" HOME=$(SCRATCH) CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) \
	  $(PY) -m pytest -q $(PYTEST_ARGS)

test: native-test pytest

# Only the modules (no native tests, no test probes), quiet unless the build fails.
demo: venv sysdeps
	@mkdir -p $(BUILD)
	@flock build/.build.lock bash tools/build.sh --quiet "$(PY)" "$(BUILD)" "$(JOBS)" orbisk_modules
	@rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	@HOME=$(SCRATCH) $(PY) examples/demo.py

# Every script under bench/, side by side with its comparison, in one table.
bench: build
	rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	HOME=$(SCRATCH) $(PY) bench/run.py $(BENCH)

# The modules' .pyi stubs beside their sources, from the built modules' own
# signature tables (some modules open the data tree at import: a sample one).
stubs: build
	rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	HOME=$(SCRATCH) $(PY) tools/make_sample_data.py $(SCRATCH)/.pellix >/dev/null
	HOME=$(SCRATCH) $(PY) tools/make_stubs.py

# Every parser of outside input under atheris (not part of `make test`):
# `make fuzz FUZZ=<target>` runs one, RUNS=<n> sets the inputs of each.
fuzz: build
	rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	HOME=$(SCRATCH) $(PY) fuzz/run.py $(FUZZ)

# The native fuzz targets (fuzz/native/): every reader of outside input in
# src/native under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# built by clang++-14 in build/fuzz-native (not part of `make test`), each checked
# against a reference.  `make fuzz-native FUZZ=<target>` runs one, RUNS=<n> sets
# the executions of each (10^6 unless set).
fuzz-native: venv
	@bash tools/sysdeps.sh --fuzz
	RUNS=$(RUNS) $(PY) fuzz/native/run.py --jobs $(JOBS) $(FUZZ)

clean:
	rm -rf build
	find src tests -name '*.so' -delete
