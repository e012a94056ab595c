#!/usr/bin/env bash
# Installs GoogleTest, ccache, expat, GNU gettext (msgfmt compiles the message
# catalogue) and a CJK font (the result chart's Chinese labels) from the
# distribution when they are missing and we may.
set -u
need=()
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v ccache >/dev/null 2>&1 || need+=(ccache)
[ -f /usr/include/expat.h ] || need+=(libexpat1-dev)
command -v msgfmt >/dev/null 2>&1 || need+=(gettext)
[ -f /usr/share/fonts/truetype/wqy/wqy-microhei.ttc ] || need+=(fonts-wqy-microhei)
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "sysdeps: cannot install ${need[*]}; building without them"
  exit 0
fi
echo "sysdeps: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null 2>&1
apt-get install -y -qq "${need[@]}" >/dev/null 2>&1 || echo "sysdeps: install failed; building without ${need[*]}"
exit 0
