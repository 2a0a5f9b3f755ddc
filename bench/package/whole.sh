# On the device (bash): whole.sh BUILD check | whole.sh BUILD update NAME.
#   check   the check-only run against openssl dgst -sha256, as it runs and
#           with its sleep taken out by a preload, our CRC and digest passes
#           alone beside them, rounds interleaved; the run split at its log
#           lines (read as they are written)
#   update  one whole update (-w), every process's peak resident set sampled
#           and told by the process itself at exit
set -eu
build=$1
# BENCH_UPDATER: another build's updater for the check-only runs (before and after).
updater=${BENCH_UPDATER:-$build/update}
pkg=/data/pkg/Program.bin
rounds=${BENCH_ROUNDS:-11}
. /data/rounds.sh
size_mib=$(($(stat -c %s "$pkg") >> 20))

# The update log, each line with the time it was read (tail polls every 2 ms).
stamp_log() {
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# One check-only run, its time added to the rounds of NAME (the follower's
# start and stop left out), its phases to /tmp/phases.NAME. With "free" the
# run's waits (the tool copy's sleep) are taken out by a preload that counts
# the seconds it skipped into /tmp/waits; with "kept" they stay, and the
# seconds they took in this run are taken from its time. ONE: on one CPU.
check() { # NAME [free|kept] [one]
    local name=$1 preload= keep= pin=
    [ "${2:-}" = free ] || [ "${2:-}" = kept ] && preload=$build/bench/package/libbench_wait_free.so
    [ "${2:-}" = kept ] && keep=1
    [ "${3:-}" = one ] && pin="taskset -c $cpu0"
    : >/var/log/update.log
    : >/tmp/waits.run
    tail -n +1 ---disable-inotify -s 0.002 -f /var/log/update.log 2>/dev/null > >(stamp_log >/tmp/stamped) &
    local follower=$!
    local t0=$EPOCHREALTIME status=0
    LD_PRELOAD=$preload BENCH_WAITS=/tmp/waits.run BENCH_WAITS_KEEP=$keep $pin "$updater" -local /data/pkg all -c \
        >/tmp/check.out 2>&1 || status=$?
    local t1=$EPOCHREALTIME
    local slept
    slept=$(awk '{ s += $2 } END { printf "%.6f", s + 0 }' /tmp/waits.run)
    [ -n "$keep" ] || slept=0
    cat /tmp/waits.run >>/tmp/waits.$name
    echo "$t0 $t1 $slept" | awk '{ printf "%.3f\n", $2 - $1 - $3 }' >>"$times/$name"
    sleep 0.2
    kill "$follower"
    wait "$follower" 2>/dev/null || true
    sleep 0.05
    [ "$status" -eq 0 ] || { echo "check-only run failed (exit $status):"; tail -5 /tmp/check.out; return 1; }
    # Phases, each from the log line that ends it.
    awk -v t0="$t0" -v t1="$t1" '
      function at(key) { return key in t ? t[key] : "" }
      /\]UPDATE_LoadUpdate$/ { t["worker"] = $1 }
      /\]open file:/ && !("tools" in t) { t["tools"] = $1 }
      /\]Image version / { t["decision"] = $1 }
      /\]Read head crc:/ { t["crc"] = $1 }
      /\]Count sha256 over!/ { t["digest"] = $1 }
      END {
        if (at("worker") == "" || at("tools") == "" || at("decision") == "" || at("crc") == "" || at("digest") == "") exit 1
        printf "startup %.3f\ntools %.3f\ndecision %.3f\ncrcpass %.3f\ndigestpass %.3f\nwatch %.3f\n",
          t["worker"] - t0, t["tools"] - t["worker"], t["decision"] - t["tools"], t["crc"] - t["decision"],
          t["digest"] - t["crc"], t1 - t["digest"] }' /tmp/stamped >>"/tmp/phases.$name" ||
        { echo "check-only run: its log lacks a phase line:"; cat /tmp/stamped; return 1; }
}

minmed() { # a sorted file of numbers: "MIN MEDIAN"
    awk '{ v[NR] = $1 } END { print v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$1"
}

passes() { # our two passes alone, as the check runs them
    "$build/bench/package/bench_package" crc "$pkg" && "$build/bench/package/bench_package" digest "$pkg"
}
peer() { openssl dgst -sha256 "$pkg" >/dev/null; }
cpu0=$(awk '/^Cpus_allowed_list:/ { split($2, r, "[,-]"); print r[1] }' /proc/self/status)
peer_one() { taskset -c "$cpu0" openssl dgst -sha256 "$pkg" >/dev/null; }
# The shell commands a check-only run runs (its relocation's copy, the tool
# copy, the board probes; the instance lock leaves pidof out), each through
# sh -c as the run starts them, without the updater around them.
commands() {
    local c
    for c in "cp -f $updater /tmp/bench-copy" \
        "ls -l /lib/arm-linux-gnueabihf | grep 'ld-' | grep -v '>' | awk '{print \$NF}'" \
        "mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1" \
        "cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1" \
        "cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1" \
        "cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1" \
        "rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1" "rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1" \
        "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;cp /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;cp /lib/ld-linux-armhf.so.3 /var/cmdtmp >> /var/log/update.log 2>&1" \
        "mount --bind /var/cmdtmp/libc-* /lib/libc-*;mount --bind /var/cmdtmp/libcrypt.* /lib/libcrypt.*;mount --bind /var/cmdtmp/ld-linux-armhf.so.3 /lib/ld-linux-armhf.so.3" \
        "mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1" \
        "mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1" "cat /proc/board_type" "cat /proc/uboot_rev"; do
        sh -c "$c" >/dev/null 2>&1 || true
    done
}

# ROW OURS_FILE GOAL: a summary row of the times in OURS_FILE against the
# peer's, and the line printed above it.
row_vs_peer() { # ROW OURS_FILE GOAL [PEER_NAME]
    set -- "$1" "$(sort -n "$2" | minmed /dev/stdin)" "$(stats "${4:-peer}")" "$3" "${4:-peer}"
    awk -v what="$1" -v o="$2" -v p="$3" -v goal="$4" -v n="$rounds" -v thr="$([ "$5" = peer_one ] && echo "1 CPU" || echo "1 thr")" 'BEGIN {
      split(o, a, " "); split(p, b, " ")
      met = goal == "-" ? "-" : (a[2] / b[2] <= goal ? "met" : "NOT met")
      printf "  %-52s min %.3f s median %.3f s | /openssl min %.2f median %.2f (%d rounds)\n", what, a[1], a[2], a[1] / b[1], a[2] / b[2], n
      printf "summary\t%s\t%.3f s\topenssl dgst -sha256, %s %.3f s\t%.2f (min %.2f)\t%s\t%s\n", what, a[2], thr, b[2], a[2] / b[2], a[1] / b[1], goal == "-" ? "-" : "<= " goal, met }'
}

phase_table() { # NAME: the runs of NAME by phase
    for p in startup tools decision crcpass digestpass watch; do
        awk -v k="$p" '$1 == k { print $2 }' "/tmp/phases.$1" | sort -n | awk -v k="$p" '
          BEGIN { what["startup"] = "start, relocation, log, watch and worker started"
                  what["tools"] = "tool copy (its commands, and its sleep unless taken out)"
                  what["decision"] = "head, table, versions, board"
                  what["crcpass"] = "CRC pass"
                  what["digestpass"] = "digest pass (signature check)"
                  what["watch"] = "entry checks, done flag, the watch woken, exit" }
          { v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "    %-56s %7.3f %7.3f\n", what[k], v[1], m }'
    done
}

run_check() {
    check ours # warms the page cache and the tools' copies
    check free free
    rm -f /tmp/phases.* "$times"/* /tmp/waits.*
    i=0
    while [ "$i" -lt "$rounds" ]; do
        case $((i % 4)) in
            0) check ours; check free free; timed peer peer; timed passes passes; timed commands commands
               check kept kept; check kept1 kept one; timed peer_one peer_one ;;
            1) timed peer peer; timed commands commands; timed passes passes; check free free; check ours
               timed peer_one peer_one; check kept1 kept one; check kept kept ;;
            2) check free free; timed passes passes; check ours; timed commands commands; timed peer peer
               check kept1 kept one; timed peer_one peer_one; check kept kept ;;
            3) timed commands commands; timed passes passes; check ours; timed peer peer; check free free
               check kept kept; timed peer_one peer_one; check kept1 kept one ;;
        esac
        i=$((i + 1))
    done
    # The seconds of sleep each run waits, as the preload counted them.
    waits=$(awk -v n="$rounds" '{ s += $2 } END { printf "%g", s / n }' /tmp/waits.free)
    slept=$(awk -v n="$rounds" '{ s += $2 } END { printf "%.3f", s / n }' /tmp/waits.kept)
    awk '$1 == "crcpass" { c[++n] = $2 } $1 == "digestpass" { d[++m] = $2 }
         END { for (i = 1; i <= n; i++) print c[i] + d[i] }' /tmp/phases.free >/tmp/inrun
    paste "$times/ours" "$times/free" | awk '{ print $1 - $2 }' >/tmp/waitshare
    echo "check-only run of the $size_mib MiB signed package against openssl dgst -sha256 on the same file, $rounds rounds interleaved:"
    row_vs_peer "check-only run, $size_mib MiB" "$times/ours" -
    row_vs_peer "  the same run, its ${waits} s of sleep taken out" "$times/free" -
    row_vs_peer "  the same run less its sleep (${slept} s, timed in the run)" "$times/kept" 0.7
    row_vs_peer "  the same, 1 CPU each side" "$times/kept1" - peer_one
    row_vs_peer "  its CRC + digest passes alone (two processes)" "$times/passes" -
    row_vs_peer "  its passes, inside the run" /tmp/inrun -
    row_vs_peer "  its 14 shell commands alone, through sh -c" "$times/commands" -
    set -- $(sort -n /tmp/waitshare | minmed /dev/stdin)
    printf '  the waits'"'"' share (the run less the same run without them): min %.3f s median %.3f s\n' "$1" "$2"
    echo "  the check-only run with its sleep taken out, by phase (from its log lines; s, min and median):"
    phase_table free
    echo "  the same with its sleep (the tool copy's 1 s):"
    phase_table ours
}

# Roles of the updater's processes, by their command line. A vfork child
# shows its parent's line until it execs: the same role, the same memory.
role_of() {
    case " $1 " in
        *" -loop "*) echo "second stage" ;;
        *" aes_decrypt "*) echo "decryption job" ;;
        *" flash_eraseall "* | *" flashcp "*) echo "flash applet" ;;
        *) echo "first stage" ;;
    esac
}

run_update() {
    name=$1
    status=0
    : >/tmp/exits
    BENCH_PEAK_FILE=/tmp/exits LD_PRELOAD=$build/bench/package/libbench_peak_at_exit.so \
        "$build/bench/package/bench_peak_rss" -o /tmp/peaks -m "$updater" -m /tmp/memupdate -m /tmp/busybox \
        "$updater" -local /data/pkg all -w >/tmp/update.out 2>&1 </dev/null || status=$?
    jobs=$(grep -c '^To decrypt ' /tmp/update.out || true)
    echo "whole update of the ${size_mib} MiB $name package (-w): exit $status; peak resident set (VmHWM) of each updater process, sampled and told at its exit, split into anonymous, file-backed and tmpfs pages:"
    [ "$status" -eq 0 ] || tail -5 /tmp/update.out
    awk -v u="$updater" '$1 != "map" { keep = $7 == u || $7 == "/tmp/memupdate" || $7 == "/tmp/busybox" }
        keep' /tmp/peaks >/tmp/ours
    awk -v u="$updater" '$7 == u || $7 == "/tmp/memupdate" || $7 == "/tmp/busybox"' /tmp/exits >/tmp/ours.exits
    # One line per role and command line: the largest of its pids, sampled
    # or told at exit.
    while read -r pid hwm rss anon file shmem exe argv; do
        # An empty command line is a process caught between fork and exec.
        [ "$pid" = map ] || [ -z "$argv" ] && continue
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(role_of "$argv")" "$hwm" "$anon" "$file" "$shmem" "$argv"
    done < <(cat /tmp/ours /tmp/ours.exits) | sort -t "$(printf '\t')" -k6,6 -k2,2nr | awk -F '\t' '!seen[$6]++' >/tmp/roles
    awk -F '\t' '{ printf "  %-15s %6.2f MiB  anon %5.2f  file %5.2f  shmem %4.2f  %s\n", $1, $2 / 1024, $3 / 1024, $4 / 1024, $5 / 1024, $6 }' /tmp/roles
    echo "  the largest one's resident KiB by mapping (the simulated board's preload is not on a board):"
    awk '$1 != "map" { mine = $2 > best; if (mine) { best = $2; n = 0 } }
         $1 == "map" && mine { m[++n] = $2 " " $3 }
         END { for (i = 1; i <= n; i++) print m[i] }' /tmp/ours | sort -k1,1nr |
        awk 'NR <= 12 || /board-preload/ { print "    " $0; next } { k += $1; n++ }
             END { if (n) printf "    %d in %d more mappings\n", k, n }'
    for r in "first stage" "second stage" "decryption job"; do
        awk -F '\t' -v r="$r" -v s="$status" -v name="$name" -v jobs="$jobs" '$1 == r { n++; if ($2 > h) { h = $2; a = $3 } }
          END { if (n == 0) exit
            of = r == "decryption job" ? "s, largest (" n " of " jobs " seen)" : ""
            printf "summary\tpeak resident set, %s, %s%s\t%.2f MiB (anon %.2f)\t-\t-\t<= 8 MiB\t%s\n", name, r,
              of, h / 1024, a / 1024, s != 0 ? "update failed" : (h <= 8192 ? "met" : "NOT met") }' /tmp/roles
    done
}

case $2 in
    check) run_check ;;
    update) run_update "$3" ;;
esac
