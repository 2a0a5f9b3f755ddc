#!/usr/bin/env bash
# The case the two stages exist for: the board runs the updater of its old
# firmware (another build, v2.00), the package carries the new one (v2.01).
# The old one fetches and checks the package and hands the writing to the
# new one, which runs on the old board as it is: no library on it but the
# names of the field board's own.
. "$(dirname "$0")/common.bash"

package_tools
old=$(cd "$(dirname "$image")/../.." && pwd)/tests/board/update_prev
[ -x "$old" ] || fail "no old build at $old"
cmp -s "$old" "$updater" && fail "the old and the new build are the same file"
cp "$old" "$work/files/update_old"

block=131072
pattern "$work/kernel.img" $((4 * block + 100)) 41
pattern "$work/program.img" $((6 * block + 7)) 42
signed_package "$work/files/Program.bin" --kernel "$work/kernel.img" --program "$work/program.img"

board_run "$work/board" --dump "4 5" --timeout 280 <<'EOS'
mkdir -p /.sim/board/log /program /var/runtime/log
cp pub_key /.pub_key
printf 'PUB: B1203\nNEW: B1203\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n' >/program/.version
cp update_old /usr/sbin/update
/usr/sbin/update | head -n 1 >/out/old.version
/usr/sbin/update -local /scenario/files all -w >/out/update.out 2>/out/update.err
echo $? >/out/update.status
/tmp/busybox | head -n 1 >/out/carried.version
cp /var/log/update.log /out/
cp /var/runtime/log/update_record.log /out/ 2>/dev/null || true
EOS
o=$work/board

expect_eq "$(cat "$o/old.version")" "Update v2.00" "the board's own updater"
expect_eq "$(cat "$o/carried.version")" "Update v2.01" "the updater the package carried"
expect_two_stages "$o"
grep -qxF 'Upgraded Verion: KTBQV300R003B05' "$o/update_record.log" || fail "record: upgraded version"
expect_plain "$o" kernel:4 program:5
echo "old_to_new: ok"
