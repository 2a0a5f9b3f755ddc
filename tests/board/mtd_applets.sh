#!/usr/bin/env bash
# flash_eraseall and flashcp of the updater on the board's kernel partition
# (mtd4), which has a bad block 5 MiB in: the erase skips and reports it,
# a copy that needs that block fails there, a copy that fits is verified,
# and the kernel's views of the flash then hold exactly the image.
. "$(dirname "$0")/common.bash"

block=131072
bad_in_part=40                    # 0x500000 into mtd4
bad=$((0x16C0000 / block + bad_in_part))
pattern "$work/files/kernel.img" $((bad_in_part * block)) 4
pattern "$work/files/big.img" $((48 * block)) 5

board_run "$work/board" --badblocks "$bad" --dump "4" <<EOS
# Old data before and behind the bad block, so that the erase shows.
dd if=big.img of=/dev/mtd4 bs=$block count=2 2>/dev/null
dd if=big.img of=/dev/mtd4 bs=$block skip=41 seek=41 count=2 2>/dev/null
run() { name=\$1; shift; "\$@" >/out/\$name.out 2>/out/\$name.err; echo \$? >/out/\$name.status; }
run eraseall update flash_eraseall /dev/mtd4
{ dd if=/dev/mtd4 bs=$block count=$bad_in_part; dd if=/dev/mtd4 bs=$block skip=$((bad_in_part + 1)); } 2>/dev/null |
  tr -d '\377' | wc -c >/out/unerased
run big update flashcp big.img /dev/mtd4
run kernel update flashcp kernel.img /dev/mtd4
dd if=/dev/mtd8 of=/out/chip-kernel.bin bs=$block skip=$((0x16C0000 / block)) count=64 2>/dev/null
EOS
o=$work/board

expect_eq "$(cat "$o/eraseall.status")" 0 "flash_eraseall status"
expect_eq "$(cat "$o/eraseall.err")" "" "flash_eraseall stderr"
notice=$'update: \nSkipping bad block at 0x00500000\n'
expect_eq "$(grep -c 'Skipping bad block' "$o/eraseall.out")" 1 "one bad block reported"
grep -qF "$notice" "$o/eraseall.out" || fail "bad block notice: $(cat -A "$o/eraseall.out" | grep -n Skipping)"
grep -q '@ 500000 -' "$o/eraseall.out" && fail "bad block was erased"
grep -q '@ 4e0000 - 60% complete' "$o/eraseall.out" || fail "block before the bad one not erased"
grep -q '@ 520000 - 64% complete' "$o/eraseall.out" || fail "block after the bad one not erased"
expect_eq "$(tr '\r' '\n' <"$o/eraseall.out" | tail -n 1)" "Erasing 128 Kibyte @ 800000 - 100% complete." "final progress"
expect_eq "$(tail -c 1 "$o/eraseall.out" | od -An -c | tr -d ' ')" '\n' "final newline"
expect_eq "$(cat "$o/unerased")" 0 "bytes left unerased in good blocks"

expect_eq "$(cat "$o/big.status")" 1 "flashcp across the bad block: status"
expect_eq "$(cat "$o/big.err")" "update: erase error at 0x500000 on /dev/mtd4 (error Input/output error)" \
  "flashcp across the bad block: message"

expect_eq "$(cat "$o/kernel.status")" 0 "flashcp: status"
expect_eq "$(cat "$o/kernel.err")" "" "flashcp: stderr"
grep -qF $'\rErasing block: 40/40 (100%) ' "$o/kernel.out" || fail "flashcp erase progress: $(cat -A "$o/kernel.out" | head -c 300)"
grep -qF $'\rVerifying kb: 5112/5120 (99%) \n' "$o/kernel.out" || fail "flashcp verify progress"

# The kernel's view, through the partition and through the whole chip.
size=$(stat -c %s "$work/files/kernel.img")
for view in "$o/mtd4.bin" "$o/chip-kernel.bin"; do
  expect_file_eq <(head -c "$size" "$view") "$work/files/kernel.img" "image read back from $(basename "$view")"
  expect_eq "$(tail -c +$(((bad_in_part + 1) * block + 1)) "$view" | tr -d '\377' | wc -c)" 0 \
    "blocks behind the bad one in $(basename "$view") still erased"
done
echo "mtd_applets: ok"
