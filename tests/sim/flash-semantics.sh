#!/bin/sh
# flash-semantics.sh PROBE DEV [KEY=VALUE...]
#
# The NAND flash rules the simulated board emulates, checked through
# mtd_probe on any MTD character device: the simulated /dev/mtdN, or the
# kernel's own MTD layer (nandsim on the emulated board), which is the
# reference. DEV must be a NAND partition of at least four erase blocks
# whose contents may be destroyed. Options where drivers differ:
#   rewrite=fail|and   programming a programmed page: EIO (default) or AND
#                      (nandsim accepts it and ANDs the bits)
#   bad=OFFSET         offset of a bad block in DEV, to check its refusals
#   badwrite=fail|ok   writing a bad block: EIO (default) or accepted
#                      (the kernel's NAND layer checks bad blocks only on erase)
# Prints one line per check and exits 1 if any check failed.
probe=$1
dev=$2
shift 2
rewrite=fail bad= badwrite=fail
for kv in "$@"; do
  case $kv in
    rewrite=*) rewrite=${kv#*=} ;;
    bad=*) bad=${kv#*=} ;;
    badwrite=*) badwrite=${kv#*=} ;;
  esac
done
failed=0

check() {  # NAME EXPECTED PROBE-ARGS...
  name=$1 want=$2
  shift 2
  got=$("$probe" "$@" 2>&1)
  if [ "$got" = "$want" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: got '$got', want '$want'"
    failed=1
  fi
}

info=$("$probe" info "$dev") || { echo "FAIL info: $info"; exit 1; }
echo "info $info"
size=$(echo "$info" | sed 's/.* size=\([^ ]*\).*/\1/')
es=$(echo "$info" | sed 's/.* erasesize=\([^ ]*\).*/\1/')
ps=$(echo "$info" | sed 's/.* writesize=\([^ ]*\).*/\1/')
size=$((size)) es=$((es)) ps=$((ps))

check "erase first blocks" ok erase "$dev" 0 $((2 * es))
check "erased reads 0xff" ffffffff read "$dev" 0 4
check "program an erased page" ok fill "$dev" 0 "$ps" 0x5a
check "read the page back" 5a5a5a5a read "$dev" 0 4
if [ "$rewrite" = and ]; then
  check "programming again ANDs" ok fill "$dev" 0 "$ps" 0x0f
  check "AND of the two" 0a0a0a0a read "$dev" 0 4
else
  check "programming again fails" "error EIO" fill "$dev" 0 "$ps" 0x0f
  check "the page is unchanged" 5a5a5a5a read "$dev" 0 4
fi
check "partial page refused" "error EINVAL" fill "$dev" "$ps" 100 0
check "unaligned page refused" "error EINVAL" fill "$dev" $((ps + 4)) "$ps" 0
check "write at the end" "error ENOSPC" fill "$dev" "$size" "$ps" 0
check "unaligned erase refused" "error EINVAL" erase "$dev" 256 "$es"
check "erase past the end refused" "error EINVAL" erase "$dev" $((size - es)) $((2 * es))
check "seek to the end" "$size" seek "$dev" "$size"
check "seek past the end refused" "error EINVAL" seek "$dev" $((size + 1))
check "bad block query outside" "error EINVAL" bad "$dev" "$size"
check "erase restores 0xff" ok erase "$dev" 0 "$es"
check "after erase" ffffffff read "$dev" 0 4
if [ -n "$bad" ]; then
  check "bad block reported" 1 bad "$dev" "$bad"
  check "bad block refuses erase" "error EIO" erase "$dev" "$bad" "$es"
  if [ "$badwrite" = ok ]; then
    check "bad block accepts a write" ok fill "$dev" "$bad" "$ps" 0
  else
    check "bad block refuses a write" "error EIO" fill "$dev" "$bad" "$ps" 0
  fi
fi
exit $failed
