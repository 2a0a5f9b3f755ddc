# On the device: our flashcp and the floor in turn (each going first in turn),
# min and median of each.
set -eu
updater=$1
floor=$2
img=/data/img.bin
dev=/dev/mtd1
rounds=${BENCH_ROUNDS:-11}
. /data/rounds.sh
rm -f "$times/ours" "$times/floor"

ours() { "$updater" flashcp "$img" "$dev" >/dev/null; }

i=0
while [ "$i" -lt "$rounds" ]; do
    if [ $((i % 2)) -eq 0 ]; then
        timed ours ours
        timed floor "$floor" "$img" "$dev"
    else
        timed floor "$floor" "$img" "$dev"
        timed ours ours
    fi
    i=$((i + 1))
done
set -- $(stats ours) $(stats floor)
awk -v om="$1" -v od="$2" -v fm="$3" -v fd="$4" -v n="$rounds" 'BEGIN {
  printf "flashcp 16 MiB on NOR: ours min %.3f s median %.3f s | floor (one erase, 1 MiB writes and read-back) min %.3f s median %.3f s | ours/floor min %.2f median %.2f (%d rounds)\n", om, od, fm, fd, om / fm, od / fd, n
  printf "summary\tflashcp 16 MiB on NOR\t%.3f s\tfloor %.3f s\t%.2f (min %.2f)\tnone\t-\n", od, fd, od / fd, om / fm }'
