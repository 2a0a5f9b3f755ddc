#!/usr/bin/env bash
# The plain build a newcomer or a distribution packager types (CMake's
# default generator, no preset) builds the Debian package once: cpack's
# install step must not build the default target again, which would run
# cpack again, without end.
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/plainbuild.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# A cpack started under another fails the build at once, instead of nesting.
real=$(command -v cpack)
cat >"$work/bin/cpack" <<EOS
#!/bin/sh
if [ -n "\${PLAIN_BUILD_IN_CPACK:-}" ]; then
  echo "FAIL: cpack started inside cpack (pid \$PLAIN_BUILD_IN_CPACK)" >&2
  exit 97
fi
PLAIN_BUILD_IN_CPACK=\$\$ exec "$real" "\$@"
EOS
chmod +x "$work/bin/cpack"
export PATH=$work/bin:$PATH
# CMake's own default, whatever this machine's environment prefers.
unset CMAKE_GENERATOR
cmake -S "$src" -B "$work/build" -DUPDATE_TESTS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$work/build/CMakeCache.txt" || {
  echo "FAIL: the default generator is not Unix Makefiles here: $(grep '^CMAKE_GENERATOR:' "$work/build/CMakeCache.txt")"
  exit 1
}
rc=0
timeout 240 cmake --build "$work/build" --target update_tools_deb -j 2 >"$work/build.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  tail -n 30 "$work/build.log"
  grep -rh 'FAIL: cpack' "$work/build.log" "$work/build/packages" 2>/dev/null | head -n 1 || true
  echo "FAIL: the package target of a default-generator build: exit $rc"
  exit 1
fi
ls "$work/build/packages/"update-tools_*.deb >/dev/null || { echo "FAIL: no update-tools package"; exit 1; }
echo "ok: one cpack, $(basename "$work"/build/packages/update-tools_*.deb)"
