#!/usr/bin/env bash
# Makes this checkout ready to run on a Debian machine. Safe to run again: a
# second run only checks and rebuilds what changed.
#   1. System libraries and tools (ICU, PCRE2, libcurl with OpenSSL, zlib,
#      nlohmann-json, tsl-ordered-map, GoogleTest, ccache, Python's venv and
#      headers, and strace, which the tests use to make one system call
#      fail) through apt-get, only those that are missing.
#   2. A virtual environment of the project's own in .venv, made with
#      `python3 -m venv`: Debian's python3 refuses installs into the system
#      environment. The Python tools of requirements-dev.txt go there, again
#      only when that file changed since they were last installed.
#   3. The build tree build/dev, configured for .venv's Python, and the
#      extension module built in it; the build drops the module beside the
#      package sources in python/, and .venv's Python finds the package there.
#      scripts/test.sh builds the rest of the same tree.
# Set VM_JOBS to bound the number of parallel compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/positive_int.sh
[ -z "${VM_JOBS:-}" ] || positive_int VM_JOBS "$VM_JOBS"

pkgs=(build-essential pkg-config libicu-dev libpcre2-dev libcurl4-openssl-dev libssl-dev
      zlib1g-dev nlohmann-json3-dev libtsl-ordered-map-dev libgtest-dev openssl git ccache
      python3-venv python3-dev strace)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

venv=$root/.venv
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating the virtual environment .venv" >&2
  python3 -m venv "$venv"
fi
py=$venv/bin/python

# The tools are installed again only when requirements-dev.txt changed.
stamp=$venv/.requirements-dev.sha256
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: installing the Python tools of requirements-dev.txt into .venv" >&2
  "$py" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  echo "$want" >"$stamp"
fi

# .venv's Python imports velmora_mcp from this checkout's python/ folder.
site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$root/python" >"$site/velmora_mcp_checkout.pth"

export PATH="$venv/bin:$PATH"
cache=build/dev/CMakeCache.txt
if ! grep -qx "Python_EXECUTABLE:FILEPATH=$py" "$cache" 2>/dev/null; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$py" >/dev/null
fi
cmake --build build/dev --target _native ${VM_JOBS:+-j "$VM_JOBS"}
