#!/usr/bin/env bash
# The update-tools Debian package the build made: lintian without errors,
# installed into a fresh root with dpkg --root, its mkpackage run from there
# (keygen, build, verify), then purged, leaving nothing behind but dpkg's
# own records.
set -u
DEB=$1
FAILS=0
W=$(mktemp -d "${TMPDIR:-/tmp}/pkginst.XXXXXX")
cd "$W"
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
[ -s "$DEB" ] || { fail "no update-tools package at $DEB"; exit 1; }

if command -v lintian >/dev/null; then
    lintian --fail-on error "$DEB" >lintian.txt 2>&1 || { fail "lintian reports errors"; cat lintian.txt; }
    grep '^E:' lintian.txt && fail "lintian errors"
else
    fail "lintian is not installed"
fi

ROOT=$W/root
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status"
# A fresh root holds none of the libraries it depends on: this machine's serve.
dpkg --root="$ROOT" --force-depends --force-not-root -i "$DEB" >dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i"; }
MK=$ROOT/usr/bin/mkpackage
[ -x "$MK" ] || fail "no mkpackage in the installed root"
[ -s "$ROOT/usr/share/man/man1/mkpackage.1.gz" ] || fail "no manual page"
MANWIDTH=80 man --warnings -l "$ROOT/usr/share/man/man1/mkpackage.1.gz" >/dev/null 2>man.txt || fail "man"
[ ! -s man.txt ] || { fail "the installed manual page renders with warnings"; cat man.txt; }

head -c 70000 /dev/urandom >uImage
"$MK" keygen -o keys >keygen.txt 2>&1 || { cat keygen.txt; fail "installed keygen"; }
"$MK" build -o Program.bin -k keys/pri_key --inner KTBQV300R003B05 --public B1205 --board NVR-B9 \
    --kernel uImage --program uImage >build.txt 2>&1 || { cat build.txt; fail "installed build"; }
printf 'PUB: B1203\nINN: KTBQV300R003B03\n' >version
"$MK" verify -k keys/.pub_key --version version --board NVR-B9 Program.bin >verify.txt 2>&1 ||
    { cat verify.txt; fail "installed verify"; }
grep -q '^verdict:          ACCEPTED$' verify.txt || { cat verify.txt; fail "installed verify does not accept"; }

dpkg --root="$ROOT" --force-not-root --purge update-tools >purge.log 2>&1 || { cat purge.log; fail "dpkg --purge"; }
LEFT=$(cd "$ROOT" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
[ -z "$LEFT" ] || fail "left after the purge: $LEFT"
[ ! -e "$ROOT/usr/bin" ] || fail "the purge left /usr/bin"
grep -q '^Package: update-tools' "$ROOT/var/lib/dpkg/status" && fail "dpkg still lists update-tools"

cd / && rm -rf "$W"
[ "$FAILS" = 0 ] && echo "update-tools: package checks passed"
exit $((FAILS != 0))
