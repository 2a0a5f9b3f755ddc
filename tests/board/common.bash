# Shared by the board scenarios: arguments, the runner, checks.
# Each scenario is called as: SCENARIO BOARD_VM_DIR BOARD_IMAGE WORK_DIR
set -euo pipefail
vm=$1 image=$2 work=$3
board=$vm/boards/board9
rm -rf "$work"
mkdir -p "$work/files"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# board_run OUT [runner options]: one boot of the board with the scenario's
# files; the scenario's board script is read from standard input.
board_run() {
  local out=$1
  shift
  cat >"$work/$(basename "$out").script"
  "$vm/run" --image "$image" --board "$board" --files "$work/files" --timeout 120 \
    --script "$work/$(basename "$out").script" --out "$out" "$@" || fail "board run $out: status $?"
  echo "$(basename "$out"): $(cat "$out/timing")"
  [ -s "$out/stderr" ] && { echo "--- board stderr"; cat "$out/stderr"; }
  [ "$(cat "$out/status")" = 0 ] || { cat "$out/stdout"; fail "board script $out: status $(cat "$out/status")"; }
}

expect_eq() {
  [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"
}

# expect_file_eq GOT WANT WHAT: byte for byte.
expect_file_eq() {
  cmp "$1" "$2" >/dev/null || fail "$3: $1 differs from $2 ($(cmp "$1" "$2" 2>&1 | head -1))"
}

# pattern FILE BYTES SEED: reproducible data that is not a repeated byte.
pattern() {
  python3 -c 'import random,sys; r=random.Random(int(sys.argv[2])); sys.stdout.buffer.write(r.randbytes(int(sys.argv[1])))' "$2" "$3" >"$1"
}

# package_tools: the host's package builder and the cross-built updater a
# package carries, in $mkpackage and $updater.
package_tools() {
  local root
  root=$(cd "$vm/../.." && pwd)
  mkpackage=${UPDATE_HOST_MKPACKAGE:-$root/build/ci/mkpackage}
  updater=$(cd "$(dirname "$image")/../.." && pwd)/update
  [ -x "$mkpackage" ] || fail "no package builder at $mkpackage: build the ci preset first"
  [ -x "$updater" ] || fail "no cross-built updater at $updater"
}

# http_serve DIR PORT: a web server on the sandbox's loopback until the
# scenario ends; returns once it accepts connections.
http_serve() {
  python3 -m http.server "$2" --bind 127.0.0.1 --directory "$1" >"$work/http.log" 2>&1 &
  http_server=$!
  trap 'kill $http_server 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the web server on port $2 did not come up"
}

# update_script WORDS...: a board script that runs one update as a signed
# board of version B03 and leaves its output, status, log and record in /out.
update_script() {
  cat <<EOS
mkdir -p /.sim/board/log /program /var/runtime/log /var/tmp
cp pub_key /.pub_key
printf 'PUB: B1203\nNEW: B1203\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n' >/program/.version
update $* >/out/update.out 2>/out/update.err
echo \$? >/out/update.status
cp /var/log/update.log /out/
cp /var/runtime/log/update_record.log /out/ 2>/dev/null || true
EOS
}

# expect_two_stages OUT: the update of update_script succeeded, the second
# stage having run from the package's updater.
expect_two_stages() {
  expect_eq "$(cat "$1/update.status")" 0 "update: status ($(tail -n 5 "$1/update.out"))"
  grep -qF 'update all success!' "$1/update.out" || fail "no success line: $(cat "$1/update.out")"
  grep -qF 'Launch update cmd (' "$1/update.log" || fail "no second stage"
}

# signed_package DEST IMAGE_OPTIONS...: a signed B05 package for the board
# that carries the cross-built updater (package_tools first), e.g.
# signed_package OUT --kernel K --program P; the board gets the public key.
signed_package() {
  local dest=$1
  shift
  "$mkpackage" keygen -b 1024 -o "$work/keys" >/dev/null
  "$mkpackage" build -o "$dest" -k "$work/keys/pri_key" \
    --inner KTBQV300R003B05 --public B1205 --board "$(cat "$board/board_type")" \
    "$@" --updater "$updater" >/dev/null
  cp "$work/keys/.pub_key" "$work/files/pub_key"
}

# encrypted_package DEST: an "ECI" package of boot loader, configuration,
# kernel and program that carries the cross-built updater (package_tools
# first); the images stay in $work/NAME.img, the board gets the public key.
# No size is a multiple of a sample group (272 bytes): the program's four
# parts end in a tail, and the last group of each range stays as it is.
encrypted_package() {
  local block=131072
  pattern "$work/uboot.img" $((2 * block + 1001)) 21
  pattern "$work/config.img" 5000 22
  pattern "$work/kernel.img" $((6 * block + 3005)) 23
  pattern "$work/program.img" $((12 * block + 10 * 272 + 5)) 24
  "$mkpackage" keygen -b 1024 -o "$work/keys" >/dev/null
  mkdir -p "$(dirname "$1")"
  "$mkpackage" build --encrypt -o "$1" -k "$work/keys/pri_key" \
    --inner KTBQV300R003B05 --public B1205 --board "$(cat "$board/board_type")" \
    --uboot "$work/uboot.img" --config "$work/config.img" --kernel "$work/kernel.img" \
    --program "$work/program.img" --updater "$updater" >/dev/null
  cp "$work/keys/.pub_key" "$work/files/pub_key"
}

# expect_plain OUT NAME:MTD...: the partition dumps begin with the images.
expect_plain() {
  local out=$1
  shift
  python3 - "$work" "$out" "$@" <<'PY' || fail "partitions do not hold the plain sub-images"
import sys
work, out = sys.argv[1], sys.argv[2]
ok = True
for pair in sys.argv[3:]:
    name, mtd = pair.split(':')
    img = open('%s/%s.img' % (work, name), 'rb').read()
    got = open('%s/mtd%s.bin' % (out, mtd), 'rb').read()[:len(img)]
    if got != img:
        at = next(i for i in range(len(img)) if got[i] != img[i])
        print('mtd%s (%s): differs from byte %d of %d' % (mtd, name, at, len(img)))
        ok = False
sys.exit(0 if ok else 1)
PY
}
