#!/usr/bin/env bash
# A whole two-stage package update on the board: a signed package from the
# package builder carries the cross-built updater; the board's updater,
# started from /usr/sbin as a management system starts it, moves itself to
# /tmp/memupdate and runs "-local" on the package where it lies on the
# board's disk, the carried updater writes kernel and program, and the
# program partition has a bad block 5 blocks in. The kernel's MTD layer
# reads back the sub-images (around the bad block) and the update record
# lies in /var/runtime.
. "$(dirname "$0")/common.bash"

package_tools

block=131072
bad_in_part=5
bad=$((0x2180000 / block + bad_in_part))
pattern "$work/kernel.img" $((8 * block + 3000)) 8
pattern "$work/program.img" $((16 * block + 777)) 9
signed_package "$work/files/Program.bin" --kernel "$work/kernel.img" --program "$work/program.img"

board_run "$work/board" --badblocks "$bad" --dump "4 5" --timeout 280 <<'EOS'
mkdir -p /.sim/board/log /program /var/runtime/log
cp pub_key /.pub_key
printf 'PUB: B1203\nNEW: B1203\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n' >/program/.version
cp /bin/update /usr/sbin/update
/usr/sbin/update -local /scenario/files all -w >/out/update.out 2>/out/update.err
echo $? >/out/update.status
cmp /usr/sbin/update /tmp/memupdate >/out/memupdate.cmp 2>&1 && echo same >>/out/memupdate.cmp
cp /var/log/update.log /out/
cp /var/runtime/log/update_record.log /out/ 2>/dev/null || true
ls /tmp >/out/tmp.ls
EOS
o=$work/board

expect_two_stages "$o"
expect_eq "$(grep -c 'Count sha256 over!' "$o/update.log")" 2 "both stages verify"
expect_eq "$(cat "$o/memupdate.cmp")" same "the relocated copy"
expect_eq "$(grep -c 'Start update process: /usr/sbin/update -local /scenario/files all -w $' "$o/update.log")" 1 \
  "the first stage's run"
expect_eq "$(grep -c '^Previous Verion: KTBQV300R003B03$' "$o/update_record.log")" 1 "one update record"
grep -qxF 'Upgraded Verion: KTBQV300R003B05' "$o/update_record.log" || fail "record: upgraded version"
grep -qxF "Bad block at $(printf %x $((bad_in_part * block))), 1 block(s) will be skipped" "$o/update.out" ||
  fail "the program write did not skip the bad block"
grep -qxF 'Program.bin' "$o/tmp.ls" && fail "the package copy in /tmp was left behind"

# The kernel's view: the kernel image at the start of mtd4, the program
# image in mtd5 with the bad block skipped.
python3 - "$work" "$o" $block $bad_in_part <<'PY' || fail "partitions do not hold the sub-images"
import sys
work, out, block, bad = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
kernel = open(work + '/kernel.img', 'rb').read()
program = open(work + '/program.img', 'rb').read()
mtd4 = open(out + '/mtd4.bin', 'rb').read()
mtd5 = open(out + '/mtd5.bin', 'rb').read()
ok = mtd4[:len(kernel)] == kernel
ok = ok and mtd5[:bad * block] == program[:bad * block]
rest = program[bad * block:]
ok = ok and mtd5[(bad + 1) * block:(bad + 1) * block + len(rest)] == rest
sys.exit(0 if ok else 1)
PY
echo "package_update: ok"
