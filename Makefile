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

.PHONY: all demo test build venv sysdeps native-test pytest bench fuzz fuzz-native sanitize stubs clean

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
# `make fuzz FUZZ=<target>` runs one, RUNS=<n> sets the inputs of each.  The
# modules are those `make sanitize` tests, built by clang with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage, so the fuzzer is guided by
# the compiled code's edges too; without clang, the development modules.
fuzz: venv sysdeps
	@if bash tools/sysdeps.sh --clang; then \
	  bash tools/sanitize.sh build "$(abspath $(PY))" "$(BUILD)-asan" "$(JOBS)" "address;undefined;fuzzer-no-link" && \
	  rm -rf $(SCRATCH) && mkdir -p $(SCRATCH) && \
	  HOME=$(SCRATCH) ORBISK_FUZZ_TREE=$(BUILD)-asan/tree $(PY) fuzz/run.py $(FUZZ); \
	else \
	  echo "fuzz: without clang the compiled code runs uninstrumented" && \
	  $(MAKE) --no-print-directory build && rm -rf $(SCRATCH) && mkdir -p $(SCRATCH) && \
	  HOME=$(SCRATCH) $(PY) fuzz/run.py $(FUZZ); \
	fi

# The native tests and the modules built by clang with sanitizers (not part of
# `make test`): AddressSanitizer and UndefinedBehaviorSanitizer over the native
# tests, the pytest files below and the exchange's stress, then ThreadSanitizer
# over the native tests and the threaded cases.  Each kind builds in a folder of
# its own ($(BUILD)-asan, $(BUILD)-tsan); the development modules stay as they are.
# Cases that cap the address space (RLIMIT_AS: tests/test_damaged_tree.py, the
# compressors' memory limit) are left out: AddressSanitizer reserves terabytes.
SANITIZE_TESTS ?= tests/test_tlrpc.py tests/test_futgate_client.py tests/test_bounded_exchange.py \
  tests/test_live_quotes.py tests/test_liverun.py tests/test_compress.py tests/test_encryption.py \
  tests/test_sql_cache_store.py tests/test_broker_session.py tests/test_broker_client.py tests/test_protogen.py \
  tests/test_tlbcolz.py tests/test_bar_column_store.py \
  tests/test_futures_holding.py tests/test_equity_holding.py tests/test_option_holding.py tests/test_engine_run.py \
  --deselect tests/test_compress.py::test_hostile_payloads_under_a_memory_limit
SANITIZE_THREAD_TESTS ?= tests/test_broker_session.py tests/test_broker_client.py tests/test_bounded_exchange.py \
  tests/test_tlrpc.py tests/test_futgate_client.py tests/test_tlbcolz.py tests/test_rapid_source.py \
  tests/test_live_quotes.py tests/test_encryption.py tests/test_liverun.py tests/test_bar.py \
  tests/test_equity_holding.py tests/test_futures_holding.py tests/test_option_holding.py
sanitize: venv sysdeps
	@bash tools/sysdeps.sh --clang
	bash tools/sanitize.sh all "$(abspath $(PY))" "$(BUILD)" "$(JOBS)" "$(SANITIZE_TESTS)" "$(SANITIZE_THREAD_TESTS)"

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
