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
