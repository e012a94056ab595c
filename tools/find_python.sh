#!/usr/bin/env bash
# find_python.sh NAME: prints the path of a working interpreter for NAME (such as
# python3 or python3.10), as a user finds it: NAME on the PATH when it runs (and,
# for pythonX.Y, is that version), else the newest pythonX.Y under pyenv's
# versions, where the PATH may hold only pyenv's shim for it.  Exits 1 when none.
# The Makefile (PYTHON=) and .ci/run share this lookup.
set -u
name=${1:?usage: find_python.sh NAME}
want=""
if [[ $name =~ ^python([0-9]+\.[0-9]+)$ ]]; then want=${BASH_REMATCH[1]}; fi

runs() {  # runs PATH: the interpreter starts and is the wanted version
  "$1" -c 'import sys; v = sys.argv[1]; assert not v or "%d.%d" % sys.version_info[:2] == v' "$want" \
    >/dev/null 2>&1
}

if found=$(command -v "$name" 2>/dev/null) && runs "$found"; then
  # A shim names no interpreter of its own: print the one it runs.
  "$found" -c 'import sys; print(sys.executable)'
  exit 0
fi
if [ -n "$want" ]; then
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in $(ls -d "$root"/versions/"$want".*/bin/python"$want" 2>/dev/null | sort -rV); do
    if runs "$candidate"; then echo "$candidate"; exit 0; fi
  done
fi
exit 1
