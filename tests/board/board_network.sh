#!/usr/bin/env bash
# The board's restricted network: the emulator's TFTP server, and a TCP
# server on the (sandbox's) loopback reached through a forwarded address.
. "$(dirname "$0")/common.bash"

mkdir -p "$work/tftp" "$work/www"
echo "by tftp" >"$work/tftp/hello.txt"
echo "by http" >"$work/www/hello.txt"
http_serve "$work/www" 18080

board_run "$work/board" --tftp "$work/tftp" --forward 10.0.2.100:80=18080 <<'EOS'
tftp -g -r hello.txt -l /tmp/t.txt 10.0.2.2 && cat /tmp/t.txt
wget -q -O - http://10.0.2.100/hello.txt
# Nothing else is reachable.
wget -q -T 3 -O - http://10.0.2.2:18080/hello.txt 2>/dev/null && echo "host reachable"
exit 0
EOS
expect_eq "$(cat "$work/board/stdout")" $'by tftp\nby http' "files over the board's network"
echo "board_network: ok"
