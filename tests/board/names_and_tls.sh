#!/usr/bin/env bash
# The static updater's downloads on the board, which has no name-service
# modules and no libraries: a host name from the board's /etc/hosts, one
# from its name server (/etc/resolv.conf), an address literal, HTTPS from
# nginx with a certificate that the board's CA bundle trusts, and one from a
# server whose certificate it does not trust (refused before a byte of the
# package is kept). Check-only runs: they
# fetch and verify the whole package and write nothing.
. "$(dirname "$0")/common.bash"

package_tools
mkdir -p "$work/www" "$work/tls"
pattern "$work/kernel.img" 300000 31
signed_package "$work/www/Program.bin" --kernel "$work/kernel.img"

# A CA the board trusts, with the server's certificate for its name; and a
# server of another CA under a name the board also knows.
tls() { # NAME CA_NAME: NAME.key and NAME.crt signed by CA_NAME (made once)
  local d=$work/tls
  if [ ! -e "$d/$2.crt" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" -keyout "$d/$2.key" -out "$d/$2.crt" 2>/dev/null
  fi
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$d/$1.key" -out "$d/$1.csr" 2>/dev/null
  openssl x509 -req -in "$d/$1.csr" -CA "$d/$2.crt" -CAkey "$d/$2.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:%s\n' "$1") -out "$d/$1.crt" 2>/dev/null
}
tls pkg.example.lan board-ca
tls rogue.example.lan other-ca
cp "$work/tls/board-ca.crt" "$work/files/ca-certificates.crt"
cp "$(cd "$(dirname "$image")/../.." && pwd)/tests/board/dns_answer" "$work/files/"

# nginx on the sandbox's loopback: plain HTTP, and HTTPS with each certificate.
cat >"$work/nginx.conf" <<EOF
daemon on;
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 64; }
http {
  access_log $work/http.log;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:18081; root $work/www; }
  server { listen 127.0.0.1:18443 ssl; root $work/www;
           ssl_certificate $work/tls/pkg.example.lan.crt; ssl_certificate_key $work/tls/pkg.example.lan.key; }
  server { listen 127.0.0.1:18444 ssl; root $work/www;
           ssl_certificate $work/tls/rogue.example.lan.crt; ssl_certificate_key $work/tls/rogue.example.lan.key; }
}
EOF
/usr/sbin/nginx -c "$work/nginx.conf" -e "$work/nginx.err" || fail "nginx: $(cat "$work/nginx.err")"
trap 'kill "$(cat "$work/nginx.pid")" 2>/dev/null || true' EXIT

board_run "$work/board" --forward 10.0.2.100:80=18081 --forward 10.0.2.100:443=18443 \
  --forward 10.0.2.101:443=18444 --timeout 280 <<'EOS'
mkdir -p /.sim/board/log /program /var/runtime/log /var/tmp /etc/ssl/certs
cp pub_key /.pub_key
cp ca-certificates.crt /etc/ssl/certs/ca-certificates.crt
printf '127.0.0.1 localhost\n10.0.2.100 pkg.example.lan\n10.0.2.101 rogue.example.lan\n' >/etc/hosts
printf 'PUB: B1203\nNEW: B1203\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n' >/program/.version
echo 'nameserver 127.0.0.1' >/etc/resolv.conf
./dns_answer dns.example.lan 10.0.2.100 >/out/dns.log 2>&1 &
n=0
for url in http://pkg.example.lan/Program.bin http://dns.example.lan/Program.bin http://10.0.2.100/Program.bin \
    https://pkg.example.lan/Program.bin https://rogue.example.lan/Program.bin; do
  n=$((n + 1))
  update -skyload "$url" uImage -check >/out/check$n.out 2>&1
  echo "$url $?" >>/out/status.txt
  ls /tmp >/out/tmp$n.ls
  rm -f /tmp/Program.bin # a package already there is taken without a download
done
EOS
o=$work/board
cat "$o/status.txt"
expect_eq "$(cat "$o/status.txt")" "http://pkg.example.lan/Program.bin 0
http://dns.example.lan/Program.bin 0
http://10.0.2.100/Program.bin 0
https://pkg.example.lan/Program.bin 0
https://rogue.example.lan/Program.bin 4" "check-only runs by URL"
for n in 1 2 3 4; do
  grep -qxF 'Program.bin' "$o/tmp$n.ls" || fail "run $n: no package kept: $(tail -n 5 "$o/check$n.out")"
done
# The untrusted server: libcurl's certificate check fails (60), the download
# fails (4) and nothing is kept.
grep -qF 'Fail to call curl_easy_perform, err:60' "$o/check5.out" || fail "untrusted: $(tail -n 8 "$o/check5.out")"
grep -qxF 'Program.bin' "$o/tmp5.ls" && fail "untrusted: the package was kept"
expect_eq "$(grep -c 'GET /Program.bin' "$work/http.log")" 4 "requests that reached a trusted server"
# Only the name missing from /etc/hosts was asked of the name server.
grep -q '^1 dns.example.lan$' "$o/dns.log" || fail "the name server was not asked: $(cat "$o/dns.log")"
grep -q 'pkg.example.lan\|rogue' "$o/dns.log" && fail "a name from /etc/hosts went to the name server"
echo "names_and_tls: ok"
