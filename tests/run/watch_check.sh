#!/bin/sh
# watch_check.sh PROBE PRELOAD SCENARIO RESULT MIN_SECONDS
# Runs the watch probe with time sped up 500 times and checks the watch's
# result and that it watched at least MIN_SECONDS (of scaled time).
probe=$1 preload=$2 scenario=$3 want=$4 min=$5
out=$(LD_PRELOAD=$preload FAKETIME="+0 x500" ASAN_OPTIONS=verify_asan_link_order=0 "$probe" "$scenario") || exit 1
echo "$out"
line=$(echo "$out" | grep '^result ')
set -- $line
[ "$2" = "$want" ] || { echo "expected result $want"; exit 1; }
[ "$4" -ge "$min" ] || { echo "watched only $4 s, expected at least $min"; exit 1; }
