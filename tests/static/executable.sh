#!/usr/bin/env bash
# executable.sh UPDATE TOOL_PREFIX [WORK]: the updater as a board gets it
# (WORK by default in the sandbox's scratch, $UPDATE_SCRATCH).
set -euo pipefail
update=$1 tools=$2 work=${3:-$UPDATE_SCRATCH/static}
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/root/program"

# No loader and no shared library: it starts whatever the board's /lib holds.
"${tools}readelf" -d "$update" | grep -q '(NEEDED)' && fail "NEEDED entries: $("${tools}readelf" -d "$update" | grep NEEDED)"
"${tools}readelf" -l "$update" | grep -q 'INTERP' && fail "it asks for a program interpreter"
# No service-name lookup of the C library, which would load name service
# modules of the build machine's C library.
"${tools}nm" "$update" | grep -E ' T (__)?getserv(byname|byport)(_r)?$' && fail "it carries the C library's service lookups"
"${tools}strip" -o "$work/root/update" "$update"
size=$(stat -c %s "$work/root/update")
[ "$size" -le $((3 << 20)) ] || fail "stripped size $size bytes, more than 3 MiB"

# A root with nothing but the executable and a version file.
printf 'PUB: B1203\nNEW: B1203\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n' >"$work/root/program/.version"
out=$(chroot "$work/root" /update -v 2>&1) || fail "update -v in an empty root: status $?: $out"
expected=$'Current version: B1203\nNew Pub version: B1203.240307\nInerversion: KTBQV300R003B03\nBoard type: Unknown\nUboot version: Unknown\nBuild date: 2024-03-07 09:05:03'
[ "$out" = "$expected" ] || fail "update -v in an empty root printed: $out"
# The tool applets answer from the same file.
while IFS='|' read -r args want; do
  got=$(chroot "$work/root" /update $args 2>&1 || true)
  [[ $got == "$want"* ]] || fail "update $args: expected [$want...], got [$got]"
done <<'CASES'
flashcp -h|Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset
flash_eraseall /dev/mtd9|update: can't open '/dev/mtd9'
aes_decrypt|DecodePara failed.
CASES
echo "static executable: $size bytes stripped, no dependency, runs in an empty root"
