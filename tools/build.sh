#!/usr/bin/env bash
# Configures (once) and builds the in-place development tree.  Extra arguments
# name ninja targets to build instead of everything.  With --quiet first, the
# build prints one line, or what failed.
set -euo pipefail
quiet=0
if [ "${1:-}" = --quiet ]; then quiet=1; shift; fi
py="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" build=$2 jobs=$3; shift 3
bin=$(dirname "$py")
native=OFF
[ -f /usr/include/gtest/gtest.h ] && native=ON
pybind11_dir=$("$py" -m pybind11 --cmakedir)
log="$build/build.log"
run() {
  if [ $quiet = 1 ]; then "$@" >>"$log" 2>&1; else "$@"; fi
}
: >"$log"
if [ ! -f "$build/build.ninja" ] || ! grep -q "ORBISK_NATIVE_TESTS:BOOL=$native" "$build/CMakeCache.txt"; then
  if ! run "$bin/cmake" -S . -B "$build" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
      -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$pybind11_dir" \
      -DORBISK_INPLACE=ON -DORBISK_NATIVE_TESTS=$native -DCMAKE_BUILD_TYPE=Release >/dev/null; then
    [ $quiet = 1 ] && tail -n 40 "$log"
    echo "build: configuring $build failed (log: $log)"
    exit 1
  fi
fi
if [ $quiet = 0 ]; then
  exec "$bin/ninja" -C "$build" -j "$jobs" "$@"
fi
if run "$bin/ninja" -C "$build" -j "$jobs" "$@"; then
  echo "build: ${*:-everything} up to date in $build"
else
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 60
  echo "build: failed (log: $log)"
  exit 1
fi
