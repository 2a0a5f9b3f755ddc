# On the device: our flashcp and its two floors in turn (the order rotating
# over the rounds), min and median of each: the floor in flashcp's own
# 8192-byte chunks on an O_SYNC descriptor, and the floor in 1 MiB chunks.
set -eu
updater=$1
floor=$2
img=/data/img.bin
dev=/dev/mtd1
rounds=${BENCH_ROUNDS:-11}
. /data/rounds.sh
rm -f "$times/ours" "$times/floor8k" "$times/floor1m"

ours() { "$updater" flashcp "$img" "$dev" >/dev/null; }
floor8k() { "$floor" -s -c 8192 "$img" "$dev"; }
floor1m() { "$floor" -c 1048576 "$img" "$dev"; }

i=0
while [ "$i" -lt "$rounds" ]; do
    case $((i % 3)) in
        0) timed ours ours; timed floor8k floor8k; timed floor1m floor1m ;;
        1) timed floor8k floor8k; timed floor1m floor1m; timed ours ours ;;
        2) timed floor1m floor1m; timed ours ours; timed floor8k floor8k ;;
    esac
    i=$((i + 1))
done
row() { # PEER_NAME PEER_LABEL GOAL
    set -- $(stats ours) $(stats "$1") "$2" "$3"
    awk -v om="$1" -v od="$2" -v fm="$3" -v fd="$4" -v peer="$5" -v goal="$6" -v n="$rounds" 'BEGIN {
      met = goal == "-" ? "-" : (od / fd <= goal ? "met" : "NOT met")
      printf "flashcp 16 MiB on NOR: ours min %.3f s median %.3f s | %s min %.3f s median %.3f s | ours/floor min %.2f median %.2f (%d rounds)\n", om, od, peer, fm, fd, om / fm, od / fd, n
      printf "summary\tflashcp 16 MiB on NOR\t%.3f s\t%s %.3f s\t%.2f (min %.2f)\t%s\t%s\n", od, peer, fd, od / fd, om / fm, goal == "-" ? "-" : "<= " goal, met }'
}
row floor8k "floor, 8 KiB O_SYNC chunks" 1.30
row floor1m "floor, 1 MiB chunks" -
