#!/usr/bin/env bash
# 32-bit ARM: the :armhf libraries beside the host's, and the emulated
# board's kernel, modules and tools, downloaded and built once into a cache
# that outlives the checkout. Safe to run again: only what is missing is done.
set -euo pipefail
cd "$(dirname "$0")/../.."
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

# Libraries the armhf build links and the board runs. busybox-static:armhf is
# not installed (it would replace the host's busybox): the board image takes
# it from its .deb.
armhf_pkgs=(libc6:armhf libstdc++6:armhf libgcc-s1:armhf libcurl4-openssl-dev:armhf libmbedtls-dev:armhf
            libmxml-dev:armhf libgtest-dev:armhf zlib1g-dev:armhf libseccomp-dev:armhf libssl-dev:armhf
            libc-ares-dev:armhf)
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=900
fi
missing=()
for p in "${armhf_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=900
  $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}"
fi

# The board's kernel, modules, base image and our partition module.
if [ -x sim/board-vm/setup ]; then
  sim/board-vm/setup
fi
