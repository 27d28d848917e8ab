#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, when run as root and
# something is missing. Safe to run again: it does nothing once all is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev binutils file
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev libunwind-dev libdw-dev libc6-dbg libdebuginfod1
  libbpf-dev
  g++-arm-linux-gnueabihf qemu-user
  libc6-dev:armhf libstdc++-12-dev:armhf libunwind-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf libdw-dev:armhf
  libc6-dbg:armhf libdebuginfod1:armhf
  gdb valgrind strace python3 util-linux iproute2 groff-base
  python3-jsonschema libdevel-nytprof-perl nodejs libltdl-dev libtool
  make gpgconf gpg-agent
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run this script as root (or install them) first" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
