#!/usr/bin/env bash
# Servers the simulated device runs on its own loopback. They must not start
# on this machine: installs happen with service starts refused.
set -euo pipefail
# The fleet's further servers (sim/fleet): Apache, dnsmasq (TFTP) and
# pyftpdlib; the edge caches and their balancer (Varnish, HAProxy) and the
# links' delay and loss (vde_switch, wirefilter, nft). Servers that take the
# place of these (atftpd owns in.tftpd, every "ftp-server" removes vsftpd)
# must not come in.
pkgs=(tftpd-hpa vsftpd nginx-light apache2-bin dnsmasq-base python3-pyftpdlib
  varnish haproxy vde-switch vde-wirefilter nftables)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
policy=/usr/sbin/policy-rc.d
own=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own=1
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}" || status=$?
[ -n "$own" ] && $SUDO rm -f "$policy"
# Whatever an install script started anyway is stopped again.
# Never nftables: its stop flushes this machine's own rules.
for p in "${missing[@]}"; do
  case $p in nftables|vde-*) continue ;; esac
  svc=${p%-light}
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
exit "${status:-0}"
