#!/usr/bin/env bash
# The emulated board is board 9 as the updater sees it: partitions at their
# device numbers, offsets and sizes, the vendor files, the hal_misc lookup,
# the reboot byte and signals to process 1; and its flash survives a power cycle (bad block included).
. "$(dirname "$0")/common.bash"

pattern "$work/files/config.bin" $((3 * 131072)) 9
board_run "$work/first" --badblocks 55 --flash-out "$work/chip.img" <<'EOS'
cat /proc/mtd
cat /proc/board_type /proc/uboot_rev /proc/env
for p in uboot env config kernel program backenv; do boardflash halpart $p; done
boardflash halpart nosuch 2>/dev/null && echo "unknown partition found"
printf r >/proc/rmc/test
kill -TERM 1
# config (mtd3) starts at block 54: its second block is bad.
dd if=config.bin of=/dev/mtd3 bs=131072 count=1 2>/dev/null
dd if=config.bin of=/dev/mtd3 bs=131072 skip=2 seek=2 count=1 2>/dev/null
EOS
out=$work/first/stdout
expect_eq "$(sed -n 2,10p "$out")" 'mtd0: 002c0000 00020000 "boot"
mtd1: 000c0000 00020000 "uboot"
mtd2: 00080000 00020000 "env"
mtd3: 01000000 00020000 "config"
mtd4: 00800000 00020000 "kernel"
mtd5: 05e80000 00020000 "program"
mtd6: 000c0000 00020000 "custom"
mtd7: 00080000 00020000 "backenv"
mtd8: 08000000 00020000 "chip"' "/proc/mtd"
expect_eq "$(sed -n 11,15p "$out")" "$(cat "$board/board_type" "$board/uboot_rev" "$board/env")" "vendor proc files"
expect_eq "$(sed -n 16,21p "$out" | tr '\n' ' ')" "/dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 /dev/mtd5 /dev/mtd7 " "hal_misc lookups"
expect_eq "$(wc -l <"$out")" 21 "nothing else printed"
expect_eq "$(cat "$work/first/rmc_record")" "r" "reboot byte"
expect_eq "$(cat "$work/first/init_signals")" "TERM" "signals to process 1"

# Second boot from the saved chip: the config partition reads back as written,
# through the partition and through the whole-chip view at its offset.
board_run "$work/second" --badblocks 55 --flash-in "$work/chip.img" --dump "3" <<'EOS'
dd if=/dev/mtd8 of=chip-config.bin bs=131072 skip=54 count=3 2>/dev/null
cp chip-config.bin /out/
EOS
head -c 131072 "$work/files/config.bin" >"$work/want0"
tail -c 131072 "$work/files/config.bin" >"$work/want2"
for view in "$work/second/mtd3.bin" "$work/second/chip-config.bin"; do
  expect_file_eq <(head -c 131072 "$view") "$work/want0" "block 0 after the power cycle"
  expect_file_eq <(tail -c +262145 "$view" | head -c 131072) "$work/want2" "block 2 after the power cycle"
done
expect_eq "$(tail -c +393217 "$work/second/mtd3.bin" | tr -d '\377' | wc -c)" 0 "rest of config erased"
echo "board_identity: ok"
