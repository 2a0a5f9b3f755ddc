#!/usr/bin/env bash
# tests/run/demo.sh BUILD_DIR: a debug-mode kernel update over TFTP on the
# simulated board 9, then what the board ran and what its kernel partition holds.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
board=$work/board
"$build/sim/update-device" init "$board" >/dev/null
mkdir -p "$board/root/srv/tftp" "$board/runtime/log"
head -c 1500000 /dev/urandom > "$board/root/srv/tftp/uImage"
size=$(stat -c %s "$board/root/srv/tftp/uImage")
echo "== board 9 (NAND); tftpd-hpa on the board's loopback serves uImage ($size bytes)"
echo "== update -tftp 127.0.0.1 uImage -d -w"
set +e
"$build/sim/update-device" --board "$board" -- /bin/sh -c \
    "/.sim/bin/servers tftp /srv/tftp && $build/update -tftp 127.0.0.1 uImage -d -w"
status=$?
set -e
echo "== exit status $status"
echo "== board tools the run started:"
sed 's/^[0-9]* /   /' "$board/log/commands.log"
echo "== flash operations on /dev/mtd4: $(grep -c ' mtd4 ' "$board/log/flash.log") ($(grep ' mtd4 ' "$board/log/flash.log" | awk '{print $4}' | sort | uniq -c | xargs))"
if "$build/sim/update-device" flash "$board" read 4 0 "$size" | cmp -s - "$board/root/srv/tftp/uImage"; then
    echo "== /dev/mtd4 (kernel) now holds the image"
else
    echo "== /dev/mtd4 does NOT hold the image"
    exit 1
fi
