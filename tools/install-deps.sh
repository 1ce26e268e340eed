#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian).
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libssl-dev libbenchmark-dev iproute2 util-linux
  dpkg-dev file lintian systemd logrotate pkgconf man-db
  prometheus-cpp-dev prometheus haproxy)
# The chain fault tests drop a node's packets with nft in their own namespace.
packages+=(nftables)
# `install-deps.sh fuzz` (make fuzz): clang with its fuzzer and sanitizer
# runtimes, and the LLVM profile tools for fuzz/coverage.sh.
if [ "${1:-}" = fuzz ]; then packages+=(clang-14 libclang-rt-14-dev llvm-14); fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${missing[@]}"
