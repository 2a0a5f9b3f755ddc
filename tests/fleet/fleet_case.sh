#!/usr/bin/env bash
# One fleet run of sim/fleet as a test: the fleet's own verdict (every board
# updated, or failed with its flash untouched and updated by the next round)
# and what the case's fault must have shown.
#   fleet_case.sh BUILD_DIR CASE
set -euo pipefail
build=$1
name=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
keep=$(mktemp -d "${TMPDIR:-/tmp}/fleet-case-XXXXXX")
trap 'rm -rf "$keep"' EXIT

# case: sim/fleet options | checks on the rows of round 1 (awk over
# "board outcome code bytes wire resumes seconds peak flash", true when met)
# | with an edge, checks on round 1's totals (awk over the --summary line:
# $3 boards, $13 origin bytes, $14 of them per package size, $15 hit ratio)
slow='--boards 4 --rounds 2 --link-rate 8mbit'
field='--rtt 50ms --jitter 10ms --loss 1%'
# The edge fetched the package once for the fleet, or once more when restarted.
once='{ exit !($14 <= 1.05 && $15 >= ($3 - 1) / $3 - 0.001) }'
all_updated='$2 == "updated" { u++ } END { exit !(u == n) }'
totals=''
case $name in
  edge) opts='--boards 10 --edge varnish --loss 0.5%'; check=$all_updated; totals=$once ;;
  origin-stop) opts="--boards 4 --edge varnish --link-rate 8mbit $field --fault origin-stop"
    check=$all_updated totals=$once ;;
  # Every board's connection goes quiet mid-transfer: its low-speed limit
  # resumes it (a Range) from the new edge, which fetches the package anew.
  edge-restart) opts="--boards 4 --edge varnish --link-rate 8mbit $field --rounds 2 --fault edge-restart"
    check='$2 == "updated" && $6 >= 1 { u++ } END { exit !(u == n) }' totals='{ exit !($14 >= 1.95 && $14 <= 2.05) }' ;;
  # 5 % loss at 300 ms, with the machine's congestion control.
  lossy) opts='--boards 2 --edge varnish --rtt 300ms --loss 5%'; check=$all_updated ;;
  # Slow (CUBIC keeps a lossy link far from full: about 20 KiB/s, seven
  # minutes), but moving: the low-speed limit must not give up.
  lossy-cubic) opts='--boards 2 --edge varnish --rtt 300ms --loss 5% --cc cubic'; check=$all_updated ;;
  # TFTP crawls there (a lost fragment costs a whole block and its timeout):
  # bounded, a board must end updated or untouched.
  tftp-lossy|ftp-lossy) opts="--boards 2 --proto ${name%-lossy} --rtt 300ms --loss 5% --timeout 150"
    check='$2 == "updated" || $2 == "failed" { k++ } END { exit !(k == n) }' ;;
  scale-*) opts="--boards ${name#scale-} --edge varnish $field --timeout 1500"; check=$all_updated; totals=$once ;;
  tls-*) opts="--boards ${name#tls-} --tls $field --timeout 1500"; check=$all_updated; totals=$once ;;
  short) opts='--boards 10'; check='$2 == "updated" { u++ } END { exit !(u == 10) }' ;;
  reload) opts="$slow --fault reload"; check='$2 == "updated" { u++ } END { exit !(u == 4) }' ;;
  restart|cut) opts="$slow --fault $name"; check='$2 == "failed" && ($3 == 4 || $3 == -1) { f++ } END { exit !(f >= 1) }' ;;
  limit-conn) opts="$slow --fault limit-conn 2"; check='$2 == "failed" && $3 == 2 { f++ } END { exit !(f == 2) }' ;;
  slow) opts='--boards 4 --fault slow 1,3'
    check='$6 >= 1 { s[$1] = 1 } $2 == "updated" { u++ } END { exit !(u == 4 && s["b001"] && s["b003"] && !s["b002"] && !s["b004"]) }' ;;
  pause) opts="$slow --fault pause"; check='$2 == "updated" && $6 >= 1 { u++ } END { exit !(u == 4) }' ;;
  apache|busybox) opts="--boards 2 --link-rate 8mbit --server $name --fault pause"
    check='$2 == "updated" && $6 >= 1 { u++ } END { exit !(u == 2) }' ;;
  noranges) opts="--boards 2 --rounds 2 --link-rate 8mbit --server noranges --fault pause"
    check='$2 == "failed" && $3 == 4 && $6 == 1 && $9 ~ /^old\/old\/0$/ { f++ } END { exit !(f == 2) }' ;;
  tftpd-hpa|dnsmasq) opts="--boards 2 --rounds 2 --link-rate 8mbit --proto tftp --server $name --fault restart"
    check='$2 == "updated" || $2 == "failed" { k++ } END { exit !(k == 2) }' ;;
  vsftpd|pyftpdlib) opts="--boards 2 --rounds 2 --link-rate 8mbit --proto ftp --server $name --fault restart"
    check='$2 == "updated" || $2 == "failed" { k++ } END { exit !(k == 2) }' ;;
  *) echo "fleet_case: unknown case $name" >&2; exit 2 ;;
esac
status=0
# shellcheck disable=SC2086
"$here/sim/fleet" --build "$build" --keep "$keep/run" --timeout 700 --summary $opts | tee "$keep/out" || status=$?
[ "$status" -eq 0 ] || { echo "fleet_case: sim/fleet ended with $status"; exit 1; }
n=$(wc -l <"$keep/run/round1.rows")
if ! awk -v n="$n" "$check" "$keep/run/round1.rows"; then
  echo "fleet_case: round 1 does not show what the $name case must show"
  exit 1
fi
if [ -n "$totals" ] && ! grep "^fleet$(printf '\t')1$(printf '\t')" "$keep/out" | awk -F'\t' "$totals"; then
  echo "fleet_case: round 1's totals do not show what the $name case must show"
  exit 1
fi
# The fault came while the boards were fetching, and went through.
case $name in
  origin-stop) grep -q '^fault origin-stop done' "$keep/run/server/faults.log" ;;
  edge-restart) grep -q '^fault edge-restart: edges back' "$keep/run/server/faults.log" ;;
esac || { echo "fleet_case: the $name fault did not happen"; exit 1; }
if [ "$name" = noranges ]; then
  # The resume is refused as the download's rules say: libcurl's range error.
  for b in "$keep"/run/boards/b*; do
    grep -q 'Fail to call curl_easy_perform, err:33' "$b/out.1" ||
      { echo "fleet_case: $b: no range error"; exit 1; }
  done
fi
echo "fleet_case: $name passed"
