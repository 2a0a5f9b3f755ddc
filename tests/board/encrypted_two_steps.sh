#!/usr/bin/env bash
# An encrypted package over HTTP with "all u-boot": the first stage runs
# two steps ("All.bin", then "Uboot.bin"), each through a second stage of
# its own on the same /tmp/Program.bin. Both steps succeed and the boot
# loader, kernel and program partitions hold the plain images.
. "$(dirname "$0")/common.bash"

package_tools
encrypted_package "$work/www/Program.bin"
http_serve "$work/www" 18080
{
  # The boot loader step asks for confirmation.
  echo "echo y >/tmp/confirm; exec </tmp/confirm"
  update_script -skyload http://10.0.2.100/Program.bin all u-boot -w
} | board_run "$work/board" --forward 10.0.2.100:80=18080 --dump "1 4 5" --timeout 280
o=$work/board

grep -qF 'update all success!' "$o/update.out" || fail "the all step: $(tail -n 3 "$o/update.out")"
grep -qF 'update uboot success!' "$o/update.out" ||
  fail "the boot loader step: $(grep -m1 -F 'update check crc failed.' "$o/update.out" || tail -n 3 "$o/update.out")"
expect_eq "$(cat "$o/update.status")" 0 "update: status"
expect_eq "$(grep -c 'To decrypt -f ' "$o/update.log")" 6 "decryption jobs"
expect_plain "$o" uboot:1 kernel:4 program:5
echo "encrypted_two_steps: ok"
