# On the device: the check-only run against openssl dgst, then one whole
# update with every updater process's peak resident set sampled.
set -eu
updater=$1
pkg=/data/pkg/Program.bin
rounds=${BENCH_ROUNDS:-11}
. /data/rounds.sh
cp /data/pub_key /.pub_key
size_mib=$(($(stat -c %s "$pkg") >> 20))

check() { "$updater" -local /data/pkg all -c >/tmp/check.out 2>&1; }
first=0
check || first=$?
if [ "$first" -ne 0 ]; then
    echo "check-only run of a ${size_mib} MiB package: the updater cannot run it yet (exit $first), not measured:"
    tail -3 /tmp/check.out | sed 's/^/  /'
    printf 'summary\tcheck-only run, %d MiB\tnot measured\topenssl dgst -sha256\t-\t<= 1.30\tnot built\n' "$size_mib"
    printf 'summary\tpeak resident set, whole update\tnot measured\t-\t-\t<= 8 MiB\tnot built\n'
    exit 0
fi
i=0
while [ "$i" -lt "$rounds" ]; do
    if [ $((i % 2)) -eq 0 ]; then
        timed ours check
        timed peer openssl dgst -sha256 "$pkg" >/dev/null
    else
        timed peer openssl dgst -sha256 "$pkg" >/dev/null
        timed ours check
    fi
    i=$((i + 1))
done
set -- $(stats ours) $(stats peer)
awk -v om="$1" -v od="$2" -v pm="$3" -v pd="$4" -v n="$rounds" -v mib="$size_mib" 'BEGIN {
  printf "check-only run, %d MiB: ours min %.3f s median %.3f s | openssl dgst -sha256 min %.3f s median %.3f s | ours/peer min %.2f median %.2f (goal <= 1.30, %d rounds)\n", mib, om, od, pm, pd, om / pm, od / pd, n
  printf "summary\tcheck-only run, %d MiB\t%.3f s\topenssl dgst -sha256 %.3f s\t%.2f (min %.2f)\t<= 1.30\t%s\n", mib, od, pd, od / pd, om / pm, od / pd <= 1.3 ? "met" : "NOT met" }'

# Peak resident set (VmHWM) of each updater process, sampled until the
# update ends; the tree's own peak comes from its rusage as well.
sample() {
    while :; do
        for s in /proc/[0-9]*/status; do
            awk -v f="$s" '/^Name:/ {n = $2} /^VmHWM:/ {print f, n, $2}' "$s" 2>/dev/null || true
        done
        sleep 0.01
    done
}
sample >/tmp/rss.samples &
sampler=$!
status=0
/usr/bin/time -f %M -o /tmp/tree.maxrss "$updater" -local /data/pkg all -w >/tmp/update.out 2>&1 || status=$?
kill "$sampler"
echo "whole update of the ${size_mib} MiB package: exit $status; peak resident set of each updater process:"
awk '$2 ~ /update|memupdate|busybox|aes_decrypt/ { if ($3 > max[$1 " " $2]) max[$1 " " $2] = $3 }
     END { for (k in max) { split(k, p, " "); printf "  %-12s %s  %6.2f MiB\n", p[2], p[1], max[k] / 1024 } }' /tmp/rss.samples | sort
tree=$(cat /tmp/tree.maxrss)
awk -v t="$tree" -v s="$status" 'BEGIN {
  printf "  largest of the tree (rusage): %.2f MiB (goal <= 8 MiB beyond the package in tmpfs)\n", t / 1024
  printf "summary\tpeak resident set, whole update\t%.2f MiB\t-\t-\t<= 8 MiB\t%s\n", t / 1024, s != 0 ? "update failed" : (t <= 8192 ? "met" : "NOT met") }'
