# The two commands of the README: `make demo` and `make test`.  Both set up
# .venv, install the pinned dependencies from PyPI and build the modules in place.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/dev
JOBS ?= $(shell nproc)
# Tests and the demo run with a throw-away home, never the real one.
SCRATCH := $(CURDIR)/build/scratch-home

.PHONY: all demo test build venv sysdeps native-test pytest bench clean

all: build

$(VENV)/.installed: requirements.txt requirements-dev.txt
	$(PYTHON) -c 'import sys; assert sys.version_info >= (3, 10), "Python 3.10 or newer needed"'
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements-dev.txt
	$(PY) -c 'import site, os; open(os.path.join(site.getsitepackages()[0], "orbisk-dev.pth"), "w").write(os.path.abspath("src") + "\n")'
	touch $@

venv: $(VENV)/.installed

# GoogleTest and ccache come from the distribution when we may install them.
sysdeps:
	@bash tools/sysdeps.sh

build: venv sysdeps
	@mkdir -p $(BUILD)
	flock build/.build.lock bash tools/build.sh "$(PY)" "$(BUILD)" "$(JOBS)" $(T)

native-test: build
	@if [ -f $(BUILD)/native_tests ]; then \
	  cd $(BUILD) && ctest --output-on-failure -j $(JOBS); \
	else echo "native tests not built (GoogleTest missing)"; fi

pytest: build
	rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	HOME=$(SCRATCH) $(PY) -m pytest -q $(PYTEST_ARGS)

test: native-test pytest

demo: build
	rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	HOME=$(SCRATCH) $(PY) examples/demo.py

# Every script under bench/, side by side with its comparison, in one table.
bench: build
	rm -rf $(SCRATCH) && mkdir -p $(SCRATCH)
	HOME=$(SCRATCH) $(PY) bench/run.py $(BENCH)

clean:
	rm -rf build src/**/*.so
