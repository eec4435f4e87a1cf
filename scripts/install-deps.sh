#!/usr/bin/env bash
# Installs what building and testing karv needs on a Debian machine (as root).
# Does nothing when every package is already there.
set -euo pipefail
pkgs=(cmake g++ make googletest libgtest-dev libbenchmark-dev libfuse3-dev fuse3 ksh pkg-config
      binutils iproute2 procps util-linux python3 clang libclang-rt-dev fio attr acl rsync sqlite3
      xxd bc)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
