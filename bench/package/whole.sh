# On the device (bash): whole.sh BUILD check | whole.sh BUILD update NAME.
#   check   the check-only run against openssl dgst -sha256, our CRC and
#           digest passes alone beside them, rounds interleaved; the run split
#           at its log lines (read as they are written)
#   update  one whole update (-w), every process's peak resident set sampled
#           and told by the process itself at exit
set -eu
build=$1
updater=$build/update
pkg=/data/pkg/Program.bin
rounds=${BENCH_ROUNDS:-11}
. /data/rounds.sh
size_mib=$(($(stat -c %s "$pkg") >> 20))

# The update log, each line with the time it was read (tail polls every 2 ms).
stamp_log() {
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# One check-only run, its time added to the rounds of "ours" (the follower's
# start and stop left out).
check() {
    : >/var/log/update.log
    tail -n +1 ---disable-inotify -s 0.002 -f /var/log/update.log 2>/dev/null > >(stamp_log >/tmp/stamped) &
    local follower=$!
    local t0=$EPOCHREALTIME status=0
    "$updater" -local /data/pkg all -c >/tmp/check.out 2>&1 || status=$?
    local t1=$EPOCHREALTIME
    echo "$t0 $t1" | awk '{ printf "%.3f\n", $2 - $1 }' >>"$times/ours"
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
          t["digest"] - t["crc"], t1 - t["digest"] }' /tmp/stamped >>/tmp/phases ||
        { echo "check-only run: its log lacks a phase line:"; cat /tmp/stamped; return 1; }
}

minmed() { # a sorted file of numbers: "MIN MEDIAN"
    awk '{ v[NR] = $1 } END { print v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' "$1"
}

passes() { # our two passes alone, as the check runs them
    "$build/bench/package/bench_package" crc "$pkg" && "$build/bench/package/bench_package" digest "$pkg"
}
peer() { openssl dgst -sha256 "$pkg" >/dev/null; }

run_check() {
    check # warms the page cache and the tools' copies
    rm -f /tmp/phases "$times/ours"
    i=0
    while [ "$i" -lt "$rounds" ]; do
        case $((i % 3)) in
            0) check; timed peer peer; timed passes passes ;;
            1) timed peer peer; timed passes passes; check ;;
            2) timed passes passes; check; timed peer peer ;;
        esac
        i=$((i + 1))
    done
    set -- $(stats ours) $(stats peer) $(stats passes)
    awk -v om="$1" -v od="$2" -v pm="$3" -v pd="$4" -v am="$5" -v ad="$6" -v n="$rounds" -v mib="$size_mib" 'BEGIN {
      printf "check-only run, %d MiB, %d rounds: ours min %.3f s median %.3f s | openssl dgst -sha256 min %.3f s median %.3f s | ours/peer min %.2f median %.2f (goal <= 1.30)\n", mib, n, om, od, pm, pd, om / pm, od / pd
      printf "  our CRC and digest passes alone (two processes): min %.3f s median %.3f s | /openssl min %.2f median %.2f\n", am, ad, am / pm, ad / pd
      printf "summary\tcheck-only run, %d MiB\t%.3f s\topenssl dgst -sha256 %.3f s\t%.2f (min %.2f)\t<= 1.30\t%s\n", mib, od, pd, od / pd, om / pm, od / pd <= 1.3 ? "met" : "NOT met"
      printf "summary\t  its CRC + digest passes alone\t%.3f s\topenssl dgst -sha256 %.3f s\t%.2f (min %.2f)\t-\t-\n", ad, pd, ad / pd, am / pm }'
    # What our code costs: the run less the tool copy's 1 s sleep and the
    # time from the worker's last line to the exit: the watch's wait for its
    # next poll (both waits specified), and the exit itself.
    paste "$times/ours" <(awk '$1 == "watch" { print $2 }' /tmp/phases) | awk '{ print $1 - 1 - $2 }' |
        sort -n >/tmp/nowaits
    awk '$1 == "crcpass" { c[++n] = $2 } $1 == "digestpass" { d[++m] = $2 }
         END { for (i = 1; i <= n; i++) print c[i] + d[i] }' /tmp/phases | sort -n >/tmp/inrun
    set -- $(minmed /tmp/nowaits) $(minmed /tmp/inrun) $(stats peer)
    awk -v om="$1" -v od="$2" -v im="$3" -v id="$4" -v pm="$5" -v pd="$6" 'BEGIN {
      printf "  the same passes inside the run (from its log lines): min %.3f s median %.3f s | /openssl min %.2f median %.2f\n", im, id, im / pm, id / pd
      printf "  the run less its specified waits (1 s sleep, the last poll): min %.3f s median %.3f s | /openssl min %.2f median %.2f\n", om, od, om / pm, od / pd
      printf "summary\t  its passes, inside the run\t%.3f s\topenssl dgst -sha256 %.3f s\t%.2f (min %.2f)\t-\t-\n", id, pd, id / pd, im / pm
      printf "summary\t  the run less its specified waits\t%.3f s\topenssl dgst -sha256 %.3f s\t%.2f (min %.2f)\t-\t-\n", od, pd, od / pd, om / pm }'
    echo "  the check-only run by phase (from its log lines; s, min and median of $rounds rounds):"
    for p in startup tools decision crcpass digestpass watch; do
        awk -v k="$p" '$1 == k { print $2 }' /tmp/phases | sort -n | awk -v k="$p" '
          BEGIN { what["startup"] = "start, log, watch and worker started"
                  what["tools"] = "tool copy (its specified 1 s sleep included)"
                  what["decision"] = "head, table, versions, board"
                  what["crcpass"] = "CRC pass"
                  what["digestpass"] = "digest pass (signature check)"
                  what["watch"] = "until the watch sees the done flag (1 s polls), exit" }
          { v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "    %-52s %7.3f %7.3f\n", what[k], v[1], m }'
    done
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
