#!/usr/bin/env bash
# What the build needs from the system, installed from the distribution when it
# is missing and we may (root with apt-get).  Without a C++20 compiler, the expat
# headers or GNU gettext's msgfmt (which compiles the message catalogue) the build
# cannot go on: this stops with a non-zero exit.  GoogleTest (the native tests),
# ccache (a compiler cache) and the CJK font (the chart's Chinese labels) are
# optional: without them the native tests are skipped, the build is not cached
# and the chart's labels fall back to another font.
#
# With --clang it checks instead what the builds under Clang's sanitizers need
# (clang++-14 and its runtimes: AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer); with --fuzz, that and the libraries the native fuzz targets check
# their readers against (liblz4, libsnappy, zlib, expat).  Each is needed there:
# a missing one stops with a non-zero exit.
set -u

mode=${1:-}
case "$mode" in
  ""|--clang|--fuzz) ;;
  *) echo "sysdeps: unknown option $mode (none, --clang or --fuzz)"; exit 2 ;;
esac

has_cxx20() {
  local cxx=${CXX:-c++}
  command -v "$cxx" >/dev/null 2>&1 || return 1
  printf '#if __cplusplus < 202002L\n#error C++20 needed\n#endif\n' \
    | "$cxx" -std=c++20 -fsyntax-only -x c++ - >/dev/null 2>&1
}
has_expat() { [ -f /usr/include/expat.h ]; }
has_msgfmt() { command -v msgfmt >/dev/null 2>&1; }
has_gtest() { [ -f /usr/include/gtest/gtest.h ]; }
has_ccache() { command -v ccache >/dev/null 2>&1; }
has_font() { [ -f /usr/share/fonts/truetype/wqy/wqy-microhei.ttc ]; }
has_clang() { command -v clang++-14 >/dev/null 2>&1; }
has_clang_rt() {  # the sanitizers' and libFuzzer's runtimes, found by linking with them
  has_clang || return 1
  local out
  out=$(mktemp) || return 1
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    | clang++-14 -fsanitize=fuzzer,address,undefined -x c++ - -o "$out" >/dev/null 2>&1
  local status=$?
  rm -f "$out"
  return $status
}
has_lz4() { [ -f /usr/include/lz4.h ] && [ -f /usr/include/lz4frame.h ]; }
has_snappy() { [ -f /usr/include/snappy-c.h ]; }
has_zlib() { [ -f /usr/include/zlib.h ]; }

# check, Debian package, what it is, what happens without it ("" when required)
case "$mode" in
  "")
    CHECKS=(
      "has_cxx20|g++|a C++20 compiler (\$CXX or c++)|"
      "has_expat|libexpat1-dev|the expat headers|"
      "has_msgfmt|gettext|GNU gettext's msgfmt|"
      "has_gtest|libgtest-dev|GoogleTest|the native tests are skipped"
      "has_ccache|ccache|ccache|the build runs without a compiler cache"
      "has_font|fonts-wqy-microhei|the CJK font WenQuanYi Micro Hei|the chart's Chinese labels use another font"
    ) ;;
  *)
    CHECKS=(
      "has_clang|clang-14|clang++-14|"
      "has_clang_rt|libclang-rt-14-dev|Clang 14's sanitizer and libFuzzer runtimes|"
    )
    if [ "$mode" = --fuzz ]; then
      CHECKS+=(
        "has_expat|libexpat1-dev|the expat headers|"
        "has_lz4|liblz4-dev|the LZ4 library's headers|"
        "has_snappy|libsnappy-dev|the Snappy library's headers|"
        "has_zlib|zlib1g-dev|the zlib headers|"
      )
    fi ;;
esac

missing() {  # prints the Debian packages of the missing checks
  local entry check package
  for entry in "${CHECKS[@]}"; do
    IFS='|' read -r check package _ _ <<<"$entry"
    $check || echo "$package"
  done
}

need=($(missing))
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "sysdeps: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null 2>&1
  apt-get install -y -qq "${need[@]}" >/dev/null 2>&1 || echo "sysdeps: apt-get could not install all of ${need[*]}"
fi

status=0
for entry in "${CHECKS[@]}"; do
  IFS='|' read -r check package what without <<<"$entry"
  $check && continue
  if [ -z "$without" ]; then
    echo "sysdeps: missing $what (Debian package $package): the build cannot go on"
    status=1
  else
    echo "sysdeps: no $what (Debian package $package): $without"
  fi
done
exit $status
