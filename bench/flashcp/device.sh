# On the device: alternate our flashcp and the floor, keep the best of each.
set -eu
updater=$1
img=/data/img.bin
dev=/dev/mtd1
size=16777216
rounds=${BENCH_ROUNDS:-5}

now() { date +%s.%N; }

ours() {
    "$updater" flashcp "$img" "$dev" >/dev/null
}

floor() {
    "$updater" flash_eraseall "$dev" >/dev/null
    dd if="$img" of="$dev" bs=1M conv=notrunc status=none
    cmp -n "$size" "$img" "$dev"
}

best_ours=
best_floor=
i=0
while [ "$i" -lt "$rounds" ]; do
    for what in ours floor; do
        t0=$(now)
        "$what"
        t1=$(now)
        t=$(echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}')
        eval "best=\${best_$what}"
        if [ -z "$best" ] || [ "$(echo "$t $best" | awk '{print ($1 < $2)}')" = 1 ]; then
            eval "best_$what=$t"
        fi
    done
    i=$((i + 1))
done
echo "flashcp 16 MiB on NOR: ours ${best_ours} s, floor (erase pass + dd + cmp) ${best_floor} s," \
    "ratio $(echo "$best_ours $best_floor" | awk '{printf "%.2f", $1 / $2}') (best of $rounds)"
