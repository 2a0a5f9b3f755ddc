#!/usr/bin/env bash
# An encrypted ("ECI") package on the board: the package builder encrypts
# boot loader, kernel and program and carries the cross-built updater; the
# board fetches the package over HTTP and updates "all" in two stages. The
# carried updater's applet decrypts on the board (six jobs, the program in
# four parts), and the kernel's MTD layer reads back the plain kernel and
# program ("all" leaves the boot loader alone).
. "$(dirname "$0")/common.bash"

package_tools
encrypted_package "$work/www/Program.bin"
# What goes over the wire holds none of the encrypted images in the clear.
python3 - "$work" <<'PY' || fail "the package holds a plain sub-image"
import sys
work = sys.argv[1]
pkg = open(work + '/www/Program.bin', 'rb').read()
for name in ('uboot', 'kernel', 'program'):
    img = open('%s/%s.img' % (work, name), 'rb').read()
    if img[:4096] in pkg or img[-4096:] in pkg:
        sys.exit(1)
PY

http_serve "$work/www" 18080
{
  update_script -skyload http://10.0.2.100/Program.bin all -w
  echo 'ls -a /var/tmp >/out/var_tmp.ls'
} | board_run "$work/board" --forward 10.0.2.100:80=18080 --dump "4 5" --timeout 280
o=$work/board

expect_two_stages "$o"
# Boot loader, kernel and the program's four parts, decrypted once.
expect_eq "$(grep -c 'To decrypt -f ' "$o/update.log")" 6 "decryption jobs"
expect_eq "$(grep -c 'To decrypt -f program.img ' "$o/update.log")" 4 "program parts"
grep -qxF 'update_keyfac' "$o/var_tmp.ls" && fail "the key file was left behind"
grep -qxF 'Upgraded Verion: KTBQV300R003B05' "$o/update_record.log" || fail "record: upgraded version"
expect_plain "$o" kernel:4 program:5
echo "encrypted_update: ok"
