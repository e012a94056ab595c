#!/usr/bin/env bash
# The native tests and the modules built with clang's sanitizers, each kind in
# a build folder of its own with its modules in a tree beside it (<build>/tree:
# the sanitized modules, the package files linked from src/), so the
# development modules in src/ stay as they are.  The interpreter is not
# instrumented: AddressSanitizer's runtime is preloaded into it.
# ThreadSanitizer's runtime cannot be preloaded (it must start before the C++
# library does), so its interpreter is a launcher (<build>/python/bin/pythonX.Y:
# the interpreter's own main() linked with the runtime) in a virtual environment
# whose packages are those of the development one.  The tree comes first on
# PYTHONPATH, for the test processes and every process they start.
#
#   tools/sanitize.sh build <python> <build> <jobs> <sanitizers>   configure (once), build, link the tree
#   tools/sanitize.sh run <python> <build> <kind> <arguments...>   the interpreter with kind's runtime (asan, tsan)
#   tools/sanitize.sh checked <python> <build> <kind> <arguments...>   run, then fail on any report
#   tools/sanitize.sh tsan_python <python> <build>                 the ThreadSanitizer interpreter
#   tools/sanitize.sh all <python> <base> <jobs> <asan tests> <tsan tests>   what `make sanitize` does
set -euo pipefail
CXX_SAN=${SANITIZE_CXX:-clang++-14}
CC_SAN=${SANITIZE_CC:-${CXX_SAN/++/}}
ROOT=$(pwd)

runtime() {  # the preloaded runtime of a kind
  "$CXX_SAN" -print-file-name="libclang_rt.$1-x86_64.so"
}

build() {
  local py=$1 build=$2 jobs=$3 sanitizers=$4
  local bin native=OFF
  bin=$(dirname "$py")
  command -v "$CXX_SAN" >/dev/null || { echo "sanitize: $CXX_SAN not found (Debian: clang-14, libclang-rt-14-dev)"; exit 1; }
  [ -f /usr/include/gtest/gtest.h ] && native=ON
  mkdir -p "$build"
  if [ ! -f "$build/build.ninja" ]; then
    "$bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
      -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" \
      -DCMAKE_CXX_COMPILER="$CXX_SAN" -DORBISK_SANITIZE="$sanitizers" \
      -DORBISK_INPLACE=ON -DORBISK_INPLACE_ROOT="$ROOT/$build/tree" \
      -DORBISK_NATIVE_TESTS=$native -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  "$bin/ninja" -C "$build" -j "$jobs" --quiet || { echo "sanitize: building $build failed"; exit 1; }
  # The package files beside the sanitized modules (links, so edits show).
  find "$build/tree" -xtype l -delete 2>/dev/null || true
  (cd src && find orbisk -name __pycache__ -prune -o -type f ! -name '*.cpp' ! -name '*.so' ! -name '*.cmake' -print) |
    while read -r f; do
      mkdir -p "$build/tree/$(dirname "$f")"
      ln -sfn "$ROOT/src/$f" "$build/tree/$f"
    done
}

# The interpreter's main() linked with ThreadSanitizer, as <build>/python, a
# virtual environment over the development one's packages.
tsan_python() {
  local py=$1 build=$2 venv
  venv=$(cd "$(dirname "$py")/.." && pwd)
  local vars
  mapfile -t vars < <("$py" -c 'import sysconfig as s
for k in ("INCLUDEPY", "LIBDIR", "LDVERSION", "VERSION", "Py_ENABLE_SHARED", "LIBPL", "LIBRARY", "LIBS", "SYSLIBS"):
    print(s.get_config_var(k) or "")')
  local include=${vars[0]} libdir=${vars[1]} ldversion=${vars[2]} version=${vars[3]} shared=${vars[4]}
  local out="$build/python"
  mkdir -p "$out/bin" "$out/lib/python$version"
  printf '#include <Python.h>\nint main(int argc, char** argv) { return Py_BytesMain(argc, argv); }\n' >"$out/main.c"
  if [ "$shared" = 1 ]; then
    "$CC_SAN" -fsanitize=thread -O1 -I"$include" "$out/main.c" -o "$out/bin/python$version" \
      -L"$libdir" -lpython"$ldversion" -Wl,-rpath,"$libdir" -lm -ldl
  else
    # shellcheck disable=SC2086
    "$CC_SAN" -fsanitize=thread -O1 -I"$include" "$out/main.c" -o "$out/bin/python$version" \
      -Wl,--export-dynamic "${vars[5]}/${vars[6]}" ${vars[7]} ${vars[8]}
  fi
  ln -sfn "python$version" "$out/bin/python"
  ln -sfn "$venv/lib/python$version/site-packages" "$out/lib/python$version/site-packages"
  grep -v '^executable\|^command' "$venv/pyvenv.cfg" >"$out/pyvenv.cfg"
}

run() {
  local py=$1 build=$2 kind=$3
  shift 3
  local preload="" interpreter=$py
  if [ "$kind" = asan ]; then
    preload=$(runtime asan)
  else
    interpreter="$ROOT/$build/python/bin/python"
  fi
  # Leaks: the interpreter keeps much of what it made until the process ends,
  # so leak detection runs only where no interpreter does (the native tests).
  # Every Python object from malloc: a compiled read past a small object meets a
  # red zone instead of its neighbour in a pool.  Locals stay on the thread's
  # stack (no detect_stack_use_after_return), where the kit's C-stack check looks.
  # Reports go to files under <build>/reports (pytest captures the standard error
  # of the process that dies of one).
  local log="$ROOT/$build/reports/report"
  env LD_PRELOAD="$preload" PYTHONPATH="$ROOT/$build/tree" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=0:check_initialization_order=1:strict_init_order=1:halt_on_error=1:log_path=$log" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$log" \
    TSAN_OPTIONS="halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1:suppressions=$ROOT/tools/tsan.supp:log_path=$log" \
    "$interpreter" "$@"
}

# run, then every report the processes wrote; fails on a failure or a report.
checked() {
  local build=$2 status=0
  rm -rf "${ROOT:?}/$build/reports" && mkdir -p "$ROOT/$build/reports"
  run "$@" || status=$?
  if [ -n "$(ls -A "$ROOT/$build/reports")" ]; then
    cat "$ROOT/$build/reports"/*
    echo "sanitize: reports above (kept in $build/reports)"
    status=1
  fi
  return $status
}

native() {
  local build=$1 kind=$2
  if [ ! -x "$build/native_tests" ]; then
    echo "sanitize: native tests not built (GoogleTest missing)"
    return 0
  fi
  echo "sanitize: native tests under $kind"
  (cd "$build" && ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ./native_tests --gtest_brief=1)
}

all() {
  local py=$1 base=$2 jobs=$3 asan_tests=$4 tsan_tests=$5
  local scratch="$ROOT/build/scratch-home"
  echo "sanitize: AddressSanitizer and UndefinedBehaviorSanitizer ($base-asan)"
  build "$py" "$base-asan" "$jobs" "address;undefined;fuzzer-no-link"
  native "$base-asan" asan
  rm -rf "$scratch" && mkdir -p "$scratch"
  # shellcheck disable=SC2086
  HOME=$scratch checked "$py" "$base-asan" asan -m pytest -q -p no:cacheprovider $asan_tests
  HOME=$scratch checked "$py" "$base-asan" asan tools/stress_exchange.py --runs 200 --jobs 2 --load 1
  echo "sanitize: ThreadSanitizer ($base-tsan)"
  build "$py" "$base-tsan" "$jobs" "thread"
  tsan_python "$py" "$base-tsan"
  native "$base-tsan" tsan
  rm -rf "$scratch" && mkdir -p "$scratch"
  # shellcheck disable=SC2086
  HOME=$scratch checked "$py" "$base-tsan" tsan -m pytest -q -p no:cacheprovider $tsan_tests
  HOME=$scratch checked "$py" "$base-tsan" tsan tools/stress_exchange.py --runs 100 --jobs 2 --load 1
  echo "sanitize: no report"
}

cmd=$1
shift
case $cmd in
  build | run | checked | tsan_python | all) "$cmd" "$@" ;;
  *) echo "usage: tools/sanitize.sh build|run|checked|tsan_python|all ..."; exit 2 ;;
esac
