#!/usr/bin/env bash
# verify of packages carrying an updater: the board executable of this
# source's armhf build (accepted by its own second stage), one built with
# another digest addend (its second stage refuses the signature), two a
# board cannot start, and a machine without emulation.
#   carried_updater_test.sh MKPACKAGE ARMHF_BUILD_DIR
set -u
MK=$(realpath "$1")
ARM=$2/update
OTHER=$2/tests/static/update_other_addend
HERE=$(cd "$(dirname "$0")" && pwd)
for f in "$ARM" "$OTHER"; do
    [ -x "$f" ] || { echo "SKIP: no $f (cmake --preset armhf && cmake --build --preset armhf)"; exit 77; }
done
command -v bwrap >/dev/null && command -v qemu-arm-static >/dev/null || { echo "SKIP: no bwrap or qemu-arm-static"; exit 77; }
FAILS=0
W=$(mktemp -d "${TMPDIR:-/tmp}/carried.XXXXXX")
trap 'rm -rf "$W"' EXIT
cd "$W"
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

"$MK" keygen -o k >/dev/null || exit 1
head -c 90000 /dev/urandom >uImage
head -c 120001 /dev/urandom >program.img
head -c 3000 /dev/urandom >random.bin
printf 'PUB: B1203\nINN: KTBQV300R003B02\n' >version
VB=(-k k/.pub_key --version version --board NVR-B9)

# name|carried updater|verdict code|python condition over doc
while IFS='|' read -r name updater code cond; do
    mkdir "$name"
    "$MK" build -o "$name/Program.bin" -k k/pri_key --inner KTBQV300R003B05 --public B1205 --board NVR-B9 \
        --kernel uImage --program program.img --updater "$updater" >/dev/null || { fail "$name: build"; continue; }
    "$MK" verify --json "${VB[@]}" "$name/Program.bin" >"$name/out.json" 2>"$name/err.txt"
    python3 "$HERE/json_schema.py" "$name/out.json" || fail "$name: document off its schema"
    python3 - "$name/out.json" "$code" "$cond" <<'PY' || { fail "$name: not $code and $cond"; cat "$name/out.json" "$name/err.txt"; }
import json, sys
doc = json.load(open(sys.argv[1]))
code = None if sys.argv[2] == "null" else int(sys.argv[2])
by = {(c["stage"], c["check"]): c for c in doc["checks"]}
sys.exit(0 if doc["verdict"]["code"] == code and eval(sys.argv[3]) else 1)
PY
    "$MK" info "$name/Program.bin" >"$name/info.txt" 2>&1
    grep -q '^carried updater:  ' "$name/info.txt" || fail "$name: info does not show the carried updater"
done <<CASES
own|$ARM|0|by["second", "second stage"]["status"] == "ok" and any(m.startswith("Start update process: update -local /tmp/ all -check -loop") for m in by["second", "second stage"]["messages"]) and doc["verdict"]["not_checked"] == []
addend|$OTHER|-12|by["second", "second stage"]["code"] == -12 and "update check digital signature failed." in by["second", "second stage"]["messages"] and ("second", "signature") not in by
host|$MK|null|by["second", "updater"]["detail"] == "the carried updater is an x86-64 executable" and doc["verdict"]["result"] == "REFUSED" and ("second", "second stage") not in by
random|$W/random.bin|null|by["second", "updater"]["detail"] == "the carried updater is no executable" and doc["verdict"]["result"] == "REFUSED"
CASES

# A machine without emulation: the second stage is not checked, and says so.
mkdir nobin && ln -s "$(command -v bwrap)" nobin/bwrap
PATH=$W/nobin "$MK" verify "${VB[@]}" own/Program.bin >noemu.txt 2>&1
grep -q '^verdict:          ACCEPTED (not checked: second stage)$' noemu.txt || { fail "no emulation"; cat noemu.txt; }
grep -q 'second stage:     not checked (no user-mode emulation' noemu.txt || { fail "no emulation: why"; cat noemu.txt; }
PATH=$W/nobin "$MK" verify --json "${VB[@]}" own/Program.bin >noemu.json 2>/dev/null
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(d["verdict"]["not_checked"] != ["second stage"])' noemu.json ||
    { fail "no emulation: JSON"; cat noemu.json; }

[ "$FAILS" = 0 ] && echo "carried updater: all checks passed"
exit $((FAILS != 0))
