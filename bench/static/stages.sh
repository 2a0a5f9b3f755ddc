# On the simulated device (bash): stages.sh UPDATER PEAK_RSS NAME [APPLETS]
# One whole update (-w) of /data/pkg/Program.bin started as UPDATER, every
# process's peak resident set sampled by PEAK_RSS; prints one line per
# stage: NAME STAGE HWM_KIB ANON_KIB FILE_KIB. With APPLETS, once the second
# stage runs, /tmp/busybox (the carried updater the stage runs its flash
# applets from) is replaced by APPLETS: the simulated flash reaches only
# dynamic programs, and the stages, not the applets, are what is measured.
set -eu
updater=$1 peak=$2 name=$3 applets=${4:-}
: >/tmp/peaks
"$peak" -o /tmp/peaks "$updater" -local /data/pkg all -w >/tmp/update.out 2>&1 </dev/null &
run=$!
if [ -n "$applets" ]; then
    while kill -0 "$run" 2>/dev/null; do
        for f in /proc/[0-9]*/cmdline; do
            { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -q -- ' -loop' && break 2
        done
        sleep 0.02
    done
    cp "$applets" /tmp/busybox.applets
    mv -f /tmp/busybox.applets /tmp/busybox
fi
status=0
wait "$run" || status=$?
if [ "$status" -ne 0 ]; then
    echo "$name: update failed (exit $status):" >&2
    tail -n 8 /tmp/update.out >&2
    exit 1
fi
# PID HWM RSS ANON FILE SHMEM EXE ARGV...: the largest of each stage.
awk -v name="$name" '$1 != "map" && $7 != "" {
        argv = ""; for (i = 8; i <= NF; i++) argv = argv " " $i
        if (argv !~ / -local /) next
        stage = argv ~ / -loop/ ? "second" : "first"
        if ($2 > hwm[stage]) { hwm[stage] = $2; anon[stage] = $4; file[stage] = $5 } }
     END { for (s in hwm) print name, s, hwm[s], anon[s], file[s] }' /tmp/peaks
