#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine: the system
# libraries (ICU, PCRE2, libcurl with OpenSSL, zlib, nlohmann-json,
# tsl-ordered-map, GoogleTest, ccache) and the Python build tools. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(build-essential pkg-config libicu-dev libpcre2-dev libcurl4-openssl-dev libssl-dev
      zlib1g-dev nlohmann-json3-dev libtsl-ordered-map-dev libgtest-dev openssl git ccache)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q -r requirements-dev.txt
