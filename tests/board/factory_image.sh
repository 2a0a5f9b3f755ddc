#!/usr/bin/env bash
# A new emulated board carries the factory image of a new simulated board,
# byte for byte, in every partition it fills (a block bad from the factory
# skipped alike); with --blank its flash is erased.
. "$(dirname "$0")/common.bash"
device=$(cd "$vm/../.." && pwd)/build/ci/sim/update-device
[ -x "$device" ] || fail "no simulated device at $device: build the ci preset first"
parts="1 2 4 5 7"

# The simulated board's new chip, with the same block bad (182: mtd4's first).
"$device" init "$work/sim"
echo "bad 4 0x0" >>"$work/sim/board.conf"
for n in $parts; do "$device" flash "$work/sim" read "$n" >"$work/sim-mtd$n.bin"; done

board_run "$work/factory" --badblocks 182 --dump "$parts" <<'EOS'
cat /proc/uboot_rev
EOS
for n in $parts; do
  expect_file_eq "$work/factory/mtd$n.bin" "$work/sim-mtd$n.bin" "mtd$n of a new emulated board"
done
expect_eq "$(head -c 64 "$work/factory/mtd1.bin" | head -n 1)" "factory boot loader $(cat "$work/factory/stdout")" \
  "the boot loader is the one /proc/uboot_rev names"
expect_eq "$(head -c 131072 "$work/factory/mtd4.bin" | tr -d '\377' | wc -c)" 0 "the bad block holds nothing"

board_run "$work/blank" --blank --dump "$parts" <<'EOS'
true
EOS
for n in $parts; do
  expect_eq "$(tr -d '\377' <"$work/blank/mtd$n.bin" | wc -c)" 0 "mtd$n of a blank board erased"
done
echo "factory_image: ok"
