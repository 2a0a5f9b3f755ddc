#!/usr/bin/env bash
# An encrypted package over HTTP with the targets "uImage program": the
# first stage's two steps ("uImage.bin", then "Program.bin") go to one
# second stage, which verifies and decrypts /tmp/Program.bin once and runs
# both steps. Both succeed and kernel and program partitions hold the plain
# images.
. "$(dirname "$0")/common.bash"

package_tools
encrypted_package "$work/www/Program.bin"
http_serve "$work/www" 18080
update_script -skyload http://10.0.2.100/Program.bin uImage program -w |
  board_run "$work/board" --forward 10.0.2.100:80=18080 --dump "4 5" --timeout 280
o=$work/board

grep -qF 'update uImage success!' "$o/update.out" || fail "the kernel step: $(tail -n 3 "$o/update.out")"
grep -qF 'update program success!' "$o/update.out" ||
  fail "the program step: $(grep -m1 -F 'update check crc failed.' "$o/update.out" || tail -n 3 "$o/update.out")"
expect_eq "$(cat "$o/update.status")" 0 "update: status"
expect_eq "$(grep -c 'Launch update cmd (' "$o/update.log")" 1 "second stages"
expect_eq "$(grep -c 'To decrypt -f ' "$o/update.log")" 6 "decryption jobs"
expect_plain "$o" kernel:4 program:5
echo "encrypted_two_steps: ok"
