# Inside the sandbox: a NOR board with a 16 MiB partition, then the timed
# runs inside the device.
set -eu
build=$1
here=$2
board=/tmp/bench-board
mkdir -p "$board"
cat >"$board/board.conf" <<'CONF'
flash nor
erasesize 0x10000
chipsize 0x2000000
mtd 0 0x0 0x40000 boot
mtd 1 0x40000 0x1000000 kernel
CONF
head -c 16777216 /dev/urandom >/tmp/bench-img.bin
"$build/sim/update-device" --board "$board" --timeout 840 --env "BENCH_ROUNDS=${BENCH_ROUNDS:-11}" \
    --bind-ro /tmp/bench-img.bin:/data/img.bin --bind-ro "$here/device.sh:/data/device.sh" --bind-ro "$here/../rounds.sh:/data/rounds.sh" \
    -- sh /data/device.sh "$build/update" "$build/bench/flashcp/bench_flash_floor"
