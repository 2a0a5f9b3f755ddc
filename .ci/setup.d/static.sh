#!/usr/bin/env bash
# The libcurl of the self-contained updater, for the board and for the host,
# built from Debian's source once per configuration into a cache that
# outlives the checkout (~/.cache/update-curl, or $UPDATE_CURL_CACHE). A
# configure with UPDATE_STATIC builds what is missing itself; this only
# keeps the first build out of it. Runs after cross.sh (the :armhf archives).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake/static-curl "$(gcc -dumpmachine)" >/dev/null
if command -v arm-linux-gnueabihf-gcc >/dev/null; then
  cmake/static-curl arm-linux-gnueabihf >/dev/null
fi
