#!/usr/bin/env bash
# The partition writer's NAND path on the kernel's MTD layer: a kernel
# sub-image from a package goes to mtd4, which has a bad block 10 blocks in,
# through the package's flash_eraseall (the updater as /tmp/busybox) and the
# stand-in nandwrite. Both tools skip the bad block, which keeps its old
# data, and the partition then holds exactly the sub-image, read back
# through the kernel.
. "$(dirname "$0")/common.bash"

block=131072
bad_in_part=10
bad=$((0x16C0000 / block + bad_in_part))
off=4096 len=$((24 * block - 1000))      # ends inside a page of block 24
pattern "$work/files/pkg.bin" $((4 * 1048576)) 6
pattern "$work/files/old.img" $((4 * block)) 7
pkg=/scenario/files/pkg.bin

board_run "$work/board" --badblocks "$bad" --dump "4" <<EOS
mkdir -p /.sim/board/log                 # where the stand-in tools record their command lines
cp /bin/update /tmp/busybox
# Old data around and in the bad block (the kernel writes bad blocks), and at the end.
dd if=old.img of=/dev/mtd4 bs=$block seek=$((bad_in_part - 1)) count=3 2>/dev/null
dd if=old.img of=/dev/mtd4 bs=$block skip=3 seek=63 count=1 2>/dev/null
writer_drive sub /dev/mtd4 $pkg 0x800000 2 $off $len 0x16C0000 >/out/drive.out 2>/out/drive.err
echo \$? >/out/drive.status
cp /var/log/update.log /.sim/board/log/commands.log /out/
dd if=/dev/mtd8 of=/out/chip-kernel.bin bs=$block skip=$((0x16C0000 / block)) count=64 2>/dev/null
EOS
o=$work/board

expect_eq "$(cat "$o/drive.status")" 0 "writer: status"
expect_eq "$(cat "$o/drive.err")" "" "writer: stderr"
expect_eq "$(tail -n 1 "$o/drive.out")" "result=0" "writer: result"

# Erase, then one nandwrite, with the command lines the writer gives.
erase="/tmp/busybox flash_eraseall /dev/mtd4"
write="/usr/sbin/nandwrite -p /dev/mtd4 -g $off -l $len -m $pkg"
expect_eq "$(grep -cxF "$erase" "$o/drive.out")" 2 "erase command reported and printed"
expect_eq "$(grep -cxF "$write" "$o/drive.out")" 2 "write command reported and printed"
expect_eq "$(sed 's/^[0-9]* //' "$o/commands.log")" "$write => 0" "stand-in tool runs"
expect_eq "$(grep -o ']/tmp/busybox flash_eraseall.*\|]/usr/sbin/nandwrite.*\|]Write flash over.*' "$o/update.log")" \
  "]$erase
]$write
]Write flash over." "update log"

# Both tools skip the bad block, and say so.
expect_eq "$(grep -c 'Skipping bad block' "$o/drive.out")" 1 "erase: one bad block reported"
grep -qF 'Skipping bad block at 0x00140000' "$o/drive.out" || fail "erase: bad block notice"
grep -q '@ 140000 -' "$o/drive.out" && fail "erase: bad block was erased"
expect_eq "$(grep -c 'Bad block at' "$o/drive.out")" 1 "write: one bad block reported"
grep -qxF 'Bad block at 140000, 1 block(s) will be skipped' "$o/drive.out" || fail "write: bad block notice"

# The kernel's view: the sub-image around the bad block, which still holds
# its old data, and erased flash behind it.
python3 - "$work/files/pkg.bin" "$work/files/old.img" "$work/expected.bin" $off $len $block $bad_in_part <<'PY'
import sys
pkg, old, out = (open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3])
off, length, block, bad = map(int, sys.argv[4:8])
sub = pkg[off:off + length]
img = sub[:bad * block] + old[block:2 * block] + sub[bad * block:]
open(out, 'wb').write(img + b'\xff' * (64 * block - len(img)))
PY
for view in "$o/mtd4.bin" "$o/chip-kernel.bin"; do
  expect_file_eq "$view" "$work/expected.bin" "partition read back from $(basename "$view")"
done
echo "writer_nand: ok"
