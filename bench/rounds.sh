# Timing helpers for the benchmarks' shell sides (sourced; POSIX sh).
#   timed NAME CMD...  runs CMD, appends the seconds it took to $times/NAME
#   stats NAME         prints "MIN MEDIAN" of those times
times=${times:-/tmp/bench-times}
mkdir -p "$times"

timed() {
    name=$1
    shift
    t0=$(date +%s.%N)
    "$@"
    t1=$(date +%s.%N)
    echo "$t0 $t1" | awk '{printf "%.4f\n", $2 - $1}' >>"$times/$name"
}

stats() {
    sort -n "$times/$1" | awk '{t[NR] = $1}
        END {m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; print t[1], m}'
}
