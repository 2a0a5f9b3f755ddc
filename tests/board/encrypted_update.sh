#!/usr/bin/env bash
# An encrypted ("ECI") package on the board: the package builder encrypts
# boot loader, kernel and program and carries the cross-built updater; the
# board fetches the package over HTTP and updates "all" in two stages. The
# carried updater's applet decrypts on the board (six jobs, the program in
# four parts), and the kernel's MTD layer reads back the plain kernel and
# program ("all" leaves the boot loader alone).
. "$(dirname "$0")/common.bash"

package_tools

block=131072
# Sizes that are no multiple of a sample group (272 bytes): the program's
# four parts and its tail, the last group of each range left as it is.
pattern "$work/uboot.img" $((2 * block + 1001)) 21
pattern "$work/config.img" 5000 22
pattern "$work/kernel.img" $((6 * block + 3005)) 23
pattern "$work/program.img" $((12 * block + 10 * 272 + 5)) 24
"$mkpackage" keygen -b 1024 -o "$work/keys" >/dev/null
mkdir -p "$work/www"
"$mkpackage" build --encrypt -o "$work/www/Program.bin" -k "$work/keys/pri_key" \
  --inner KTBQV300R003B05 --public B1205 --board "$(cat "$board/board_type")" \
  --uboot "$work/uboot.img" --config "$work/config.img" --kernel "$work/kernel.img" \
  --program "$work/program.img" --updater "$updater" >/dev/null
cp "$work/keys/.pub_key" "$work/files/pub_key"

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

python3 - "$work" "$o" <<'PY' || fail "partitions do not hold the plain sub-images"
import sys
work, out = sys.argv[1], sys.argv[2]
ok = True
for name, mtd in (('kernel', 4), ('program', 5)):
    img = open('%s/%s.img' % (work, name), 'rb').read()
    got = open('%s/mtd%d.bin' % (out, mtd), 'rb').read()[:len(img)]
    if got != img:
        at = next(i for i in range(len(img)) if got[i] != img[i])
        print('mtd%d (%s): differs from byte %d of %d' % (mtd, name, at, len(img)))
        ok = False
sys.exit(0 if ok else 1)
PY
echo "encrypted_update: ok"
