#!/usr/bin/env bash
# The flash rules the simulated device emulates, checked on their reference:
# the kernel's NAND layer (nandsim) through the board's kernel partition
# (mtd4), with a bad block, where the kernel differs as documented (a
# programmed page ANDs, a bad block takes a write).
. "$(dirname "$0")/common.bash"

block=131072
bad_in_part=3
bad=$((0x16C0000 / block + bad_in_part))
cp "$(dirname "$0")/../sim/flash-semantics.sh" "$work/files/"

board_run "$work/board" --badblocks "$bad" <<EOS
sh ./flash-semantics.sh /bin/mtd_probe /dev/mtd4 rewrite=and badwrite=ok bad=$((bad_in_part * block)) >/out/rules
echo \$? >/out/rules.status
EOS
o=$work/board
sed 's/^/  /' "$o/rules"

expect_eq "$(cat "$o/rules.status")" 0 "flash rules: status"
expect_eq "$(grep -v '^ok   ' "$o/rules" | grep -v '^info ')" "" "flash rules: failed checks"
# Every check ran, the bad block's three included.
expect_eq "$(grep -c '^ok   ' "$o/rules")" 19 "flash rules: checks passed"
info=$(grep '^info ' "$o/rules")
for field in type=4 size=0x800000 erasesize=0x20000 writesize=0x800; do
  [[ " $info " == *" $field "* ]] || fail "MEMGETINFO of mtd4 lacks $field: $info"
done
echo "flash_rules: ok"
