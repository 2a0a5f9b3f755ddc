#!/usr/bin/env bash
# ./dev as a newcomer meets it: the command list, and mistakes named before
# anything is installed or built.
set -u
cd "$1"
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
run() { # want, command...
    local want=$1
    shift
    "$@" >out.txt 2>err.txt
    local rc=$?
    [ "$rc" = "$want" ] || { fail "$*: exit $rc, want $want"; cat out.txt err.txt; }
}
W=$(mktemp -d /tmp/devtest.XXXXXX)
trap 'rm -rf "$W"' EXIT
# A copy with what ./dev reads, and no build tree a mistake could touch.
cp dev CMakePresets.json "$W"/
find tests bench -name CMakeLists.txt | tar cf - -T - | tar xf - -C "$W"
cd "$W"
mkdir bin
# Any setup would go through these: fail loudly instead.
for t in apt-get sudo; do printf '#!/bin/sh\necho "ran %s" >&2; exit 99\n' "$t" >"bin/$t"; chmod +x "bin/$t"; done
export PATH=$W/bin:$PATH

run 0 ./dev
for cmd in setup demo test fuzz build bench package; do
    grep -q "^  ./dev $cmd" out.txt || fail "the command list lacks $cmd"
done
grep -q '^#' out.txt && fail "the command list shows comment marks"
tail -n 1 out.txt | grep -q '\.)\?$' || fail "the command list ends mid-sentence: $(tail -n 1 out.txt)"

run 2 ./dev test unit unti
grep -qx "dev: unknown test label 'unti'; known labels: .*device.*" err.txt || { fail "unknown label message"; cat err.txt; }
[ -s out.txt ] && { fail "./dev test unti did something first"; cat out.txt; }

run 2 ./dev build foo
grep -qx "dev: unknown preset 'foo'; presets: dev ci asan armhf .*fuzz" err.txt || { fail "unknown preset message"; cat err.txt; }

run 2 ./dev tset
grep -q "^dev: unknown command 'tset'" err.txt || fail "unknown command message"

# A tree that was never built has no tests: that is no success.
for preset in dev ci asan armhf static board; do
    run 8 ctest --preset "$preset"
done

[ "$FAILS" = 0 ] && echo "all passed"
exit "$FAILS"
