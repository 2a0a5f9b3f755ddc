#!/usr/bin/env bash
# The manual pages render without a warning from groff or man.
set -u
FAILS=0
for page in "$@"; do
    err=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    out=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    [ -z "$err" ] || { echo "FAIL: $page: $err"; FAILS=$((FAILS + 1)); }
    grep -q '^NAME' <<<"$out" || { echo "FAIL: $page renders no NAME section"; FAILS=$((FAILS + 1)); }
done
grep -q 'update reboots the machine it runs on' <<<"$(MANWIDTH=80 man -l "${@: -1}" 2>/dev/null)" ||
    { echo "FAIL: update(8) lacks the warning"; FAILS=$((FAILS + 1)); }
exit $((FAILS != 0))
