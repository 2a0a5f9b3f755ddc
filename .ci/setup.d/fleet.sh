#!/usr/bin/env bash
# Further servers the fleet runs inside its own namespaces (sim/fleet), besides
# those of sim.sh: Apache, dnsmasq (TFTP) and pyftpdlib. None of them may
# start on this machine: installs happen with service starts refused. Servers
# that take the place of sim.sh's (atftpd owns in.tftpd, every "ftp-server"
# removes vsftpd) are not among them.
set -euo pipefail
pkgs=(apache2-bin dnsmasq-base python3-pyftpdlib)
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
exit "${status:-0}"
