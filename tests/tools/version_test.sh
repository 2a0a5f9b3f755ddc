#!/usr/bin/env bash
# mkpackage version: the version files it writes are what a board reads,
# judged by verify (the board's own reader and decision).
set -u
mk=$1
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
W=$(mktemp -d /tmp/versiontest.XXXXXX)
trap 'rm -rf "$W"' EXIT
cd "$W"
head -c 70000 /dev/urandom >uImage
head -c 90000 /dev/urandom >program.img
"$mk" keygen -o keys >/dev/null || { echo "FAIL: keygen"; exit 1; }
"$mk" build -o Program.bin -k keys/pri_key --inner KTBQV300R003B05 --public B1205 --board NVR-B9 \
  --kernel uImage --program program.img >/dev/null || { echo "FAIL: build"; exit 1; }
verify() { "$mk" verify -k keys/.pub_key --version "$1" --board NVR-B9 Program.bin >verify.out 2>&1; echo $?; }

# Version file arguments | its lines | verify's exit status on it.
while IFS='|' read -r args want status; do
  # shellcheck disable=SC2086
  "$mk" version $args -o board.version 2>err.txt || { fail "version $args: exit $?: $(cat err.txt)"; continue; }
  got=$(paste -sd ';' board.version)
  [ "$got" = "$want" ] || fail "version $args wrote [$got], want [$want]"
  [ "$(verify board.version)" = "$status" ] || { fail "verify on the file of version $args: want exit $status"; cat verify.out; }
done <<'CASES'
Program.bin|PUB: B1205;NEW: B1205;INN: KTBQV300R003B05|1
--inner KTBQV300R003B03 --public B1203|PUB: B1203;NEW: B1203;INN: KTBQV300R003B03|0
--public B1201 Program.bin|PUB: B1201;NEW: B1201;INN: KTBQV300R003B05|0
CASES
grep -q 'installed B1201 (KTBQV300R003B05)' verify.out || fail "verify did not read the overridden public version: $(cat verify.out)"

"$mk" version --inner KTBQV300R003B03 --public B1203 --date "2025-11-30 23:59:01" >out.txt || fail "version to stdout"
[ "$(tail -n 1 out.txt)" = "BUILD: 2025-11-30 23:59:01" ] || fail "build date line: $(cat out.txt)"

printf 'not a package\n' >text.bin
# Arguments | exit status | what the message names.
while IFS='|' read -r args status words; do
  # shellcheck disable=SC2086
  "$mk" version $args >out.txt 2>err.txt
  rc=$?
  [ "$rc" = "$status" ] || fail "version $args: exit $rc, want $status"
  grep -q "$words" err.txt || fail "version $args: message [$(cat err.txt)] lacks [$words]"
  [ -s out.txt ] && fail "version $args wrote a file anyway: $(cat out.txt)"
done <<'CASES'
|2|give a package, or --inner and --public
--inner KTBQV300R003B03|2|give a package
--inner KTBQV300R003 --public B1203|2|not of the form KTBQV300R003B03
--inner KTBQV300R003B03 --public B12@03x --date 2024-3-7|2|build date
--inner KTBQV300R003B03 --public B1203 --date|2|'--date' needs a value
missing.bin|1|cannot open missing.bin
text.bin|1|text.bin is not a package
Program.bin other.bin|2|unexpected argument 'other.bin'
CASES
"$mk" version Program.bin -o /nonexistent/dir/v 2>err.txt
[ $? = 1 ] && grep -q "cannot write /nonexistent/dir/v" err.txt || fail "unwritable output: $(cat err.txt)"

[ "$FAILS" = 0 ] && echo "all passed"
exit "$FAILS"
