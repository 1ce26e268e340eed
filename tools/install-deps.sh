#!/usr/bin/env bash
# Installs the Debian packages a make target needs, and only those.
#
#   bash tools/install-deps.sh [TARGET...]          (default: build)
#   bash tools/install-deps.sh --list [TARGET...]   what they need, installing nothing
#
# Targets: build, test, run, bench, plots, deb, fuzz, format; every target needs
# the compiler and what compiling needs (compile_required) as well. Nothing is
# installed when everything is present, so `make build` works with no network
# and no root on a prepared machine. --list prints one line "required: ..."
# and, when there are any, one line "optional: ...", each name once, in the
# order installed; docs/running.md quotes these lines and tests/docs/deps.sh
# checks the quotes against them.
#
# Required packages that are missing are installed with apt-get, as root or
# through sudo; without either, the script prints the exact apt-get line and
# stops with status 1. Optional packages are never fatal: when they cannot
# be installed the script says so and carries on.
#
# It installs the programs the targets use, not services for the machine:
# no recommended packages (--no-install-recommends), and no service left
# enabled or running that was not before. While apt runs, a policy-rc.d
# that refuses every start keeps the packages' services from starting (one
# the administrator put there is left alone and obeyed instead); afterwards
# every enablement link that appeared under /etc/systemd (a package's
# `systemctl enable`, for example haproxy.service or prometheus.service) is
# removed again, which is what `systemctl disable` does, and is named, so
# `systemctl enable NAME` brings it back. A Debian package upgrade respects
# that, as it respects any unit its administrator disabled.
#
# To add a package, append it to the array of the target that uses it.
set -euo pipefail

# Compiling the server, its tools and its library, for every target;
# libssl-dev for vek-miner's --tls (the server itself links no OpenSSL).
compile_required=(cmake ninja-build g++ libssl-dev)
compile_optional=()

# `make build`: it configures with CMake's default, the tests on, so
# GoogleTest must be there for CMake to find. The exporter's library
# (prometheus-cpp-dev) is not installed here: without it `make build` leaves
# the exporter out and says so.
build_required=(libgtest-dev libgmock-dev)
build_optional=()

# The test suite: GoogleTest, OpenSSL (the independent oracle; the openssl
# command makes the TLS edge test's throwaway CAs and certificates), the
# sandbox (unshare, ip), and the programs the operations tests drive.
test_required=(libgtest-dev libgmock-dev libssl-dev iproute2 util-linux
  prometheus-cpp-dev prometheus haproxy nftables pkgconf openssl)
test_optional=(libbenchmark-dev)
# The log's counters: the mtail program's own test and the Prometheus test.
test_required+=(mtail)
# The source install test finds every unit's ExecStart= program on the
# system; the log rotation unit runs logrotate.
test_required+=(logrotate)

# `make run`: the private mount namespace and the process tools.
run_required=(util-linux)
run_optional=()

# Benchmarks.
bench_required=(libbenchmark-dev)
bench_optional=()

# The load benchmark's plots (bench/load/plot.sh).
plots_required=(gnuplot-nox)
plots_optional=()

# Debian packages.
# prometheus-cpp-dev: the exporter is part of the tools package, always.
deb_required=(lintian dpkg-dev fakeroot debhelper systemd file logrotate pkgconf man-db
  prometheus-cpp-dev)
# The install test checks the mtail unit against the installed mtail.
deb_required+=(mtail)
deb_optional=()

# Fuzz targets (clang's libFuzzer and sanitizer runtimes).
fuzz_required=(clang-14 libclang-rt-14-dev llvm-14)
fuzz_optional=()

# `make format` and `make format-check`.
format_required=(clang-format-14)
format_optional=()

say() { printf 'install-deps: %s\n' "$*"; }

list_only=0
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
fi
targets=("$@")
[ ${#targets[@]} -ne 0 ] || targets=(build)

required=("${compile_required[@]}")
optional=("${compile_optional[@]}")
for target in "${targets[@]}"; do
  case $target in
    build) required+=("${build_required[@]}"); optional+=("${build_optional[@]}") ;;
    test) required+=("${test_required[@]}"); optional+=("${test_optional[@]}") ;;
    run) required+=("${run_required[@]}"); optional+=("${run_optional[@]}") ;;
    bench) required+=("${bench_required[@]}"); optional+=("${bench_optional[@]}") ;;
    plots) required+=("${plots_required[@]}"); optional+=("${plots_optional[@]}") ;;
    deb) required+=("${deb_required[@]}"); optional+=("${deb_optional[@]}") ;;
    fuzz) required+=("${fuzz_required[@]}"); optional+=("${fuzz_optional[@]}") ;;
    format) required+=("${format_required[@]}"); optional+=("${format_optional[@]}") ;;
    *)
      say "unknown target '$target' (build, test, run, bench, plots, deb, fuzz, format)" >&2
      exit 2
      ;;
  esac
done

# Each name once, in order of first appearance.
unique() { [ $# -eq 0 ] || printf '%s\n' "$@" | awk '!seen[$0]++'; }

if [ "$list_only" -eq 1 ]; then
  mapfile -t list_required < <(unique "${required[@]}")
  # A package both required and optional counts as required.
  mapfile -t list_optional < <(unique "${optional[@]}" | grep -vxF -f <(printf '%s\n' "${list_required[@]}") || true)
  echo "required: ${list_required[*]}"
  [ ${#list_optional[@]} -eq 0 ] || echo "optional: ${list_optional[*]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null; then
  say "not a Debian system: cannot check packages; make sure these are present:"
  say "  ${required[*]} ${optional[*]}"
  exit 0
fi

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# Each name once, in order, keeping only the ones not installed.
missing_of() {
  local p
  declare -A seen=()
  for p in "$@"; do
    [ -z "${seen[$p]:-}" ] || continue
    seen[$p]=1
    installed "$p" || printf '%s\n' "$p"
  done
}
mapfile -t missing_required < <(missing_of "${required[@]}")
mapfile -t missing_optional < <(missing_of "${optional[@]}")
# A package both required and optional counts as required.
if [ ${#missing_optional[@]} -ne 0 ] && [ ${#missing_required[@]} -ne 0 ]; then
  mapfile -t missing_optional < <(printf '%s\n' "${missing_optional[@]}" |
    grep -vxF -f <(printf '%s\n' "${missing_required[@]}") || true)
fi

[ ${#missing_required[@]} -ne 0 ] || [ ${#missing_optional[@]} -ne 0 ] || exit 0

# How to become root: nothing, sudo, or no way at all.
as_root=()
can_install=1
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    can_install=0
  fi
fi

apt() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"
}

# ---- Services: nothing new enabled or running ------------------------------
policy=/usr/sbin/policy-rc.d
policy_ours=0
# The enablement links under /etc/systemd, one path a line.
enablement_links() {
  find /etc/systemd/system /etc/systemd/user -type l 2>/dev/null | LC_ALL=C sort || true
}
# Units running, when systemd runs this machine.
running_units() {
  [ -d /run/systemd/system ] || return 0
  systemctl list-units --state=active --no-legend --plain --type=service,socket,timer 2>/dev/null |
    awk '{print $1}' | LC_ALL=C sort || true
}
restore_policy() {
  if [ "$policy_ours" -eq 1 ]; then
    "${as_root[@]}" rm -f "$policy"
    policy_ours=0
  fi
}
before_apt() {
  links_before=$(enablement_links)
  running_before=$(running_units)
  if [ -e "$policy" ]; then
    say "$policy exists: leaving it as it is (it decides which services may start)"
  else
    trap restore_policy EXIT
    # Status 101: "action forbidden", for every service and every action.
    printf '#!/bin/sh\n# Made by vek-stratum tools/install-deps.sh while apt runs; removed after.\nexit 101\n' |
      "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod 755 "$policy"
    policy_ours=1
  fi
}
after_apt() {
  restore_policy
  local link unit reload=0
  while IFS= read -r link; do
    [ -n "$link" ] || continue
    unit=$(basename "$link")
    "${as_root[@]}" rm -f "$link"
    reload=1
    say "left disabled: $unit (its package enabled it as ${link#/etc/systemd/}; systemctl enable $unit to have it)"
  done < <(LC_ALL=C comm -13 <(printf '%s\n' "$links_before") <(enablement_links))
  if [ -d /run/systemd/system ]; then
    [ "$reload" -eq 0 ] || "${as_root[@]}" systemctl daemon-reload || true
    while IFS= read -r unit; do
      [ -n "$unit" ] || continue
      "${as_root[@]}" systemctl stop "$unit" || true
      say "stopped: $unit (not running before)"
    done < <(LC_ALL=C comm -13 <(printf '%s\n' "$running_before") <(running_units))
  fi
}

if [ "$can_install" -eq 0 ]; then
  all=("${missing_required[@]}" "${missing_optional[@]}")
  say "not root and no sudo: cannot install ${all[*]}"
  say "as root, run:  apt-get install -y ${all[*]}"
  if [ ${#missing_required[@]} -ne 0 ]; then
    say "required for ${targets[*]}: ${missing_required[*]}" >&2
    exit 1
  fi
  say "optional only (${missing_optional[*]}): carrying on without"
  exit 0
fi

# Optional packages alone are not worth a sudo prompt.
if [ ${#missing_required[@]} -eq 0 ] && [ ${#as_root[@]} -ne 0 ]; then
  say "optional packages missing: ${missing_optional[*]}; carrying on without"
  say "to add them:  sudo apt-get install -y ${missing_optional[*]}"
  exit 0
fi

apt update -q || say "apt-get update failed; trying with the package lists as they are"
before_apt
status=0
if [ ${#missing_required[@]} -ne 0 ]; then
  say "installing: ${missing_required[*]}"
  if ! apt install -y -q --no-install-recommends "${missing_required[@]}"; then
    say "could not install ${missing_required[*]}, required for ${targets[*]}" >&2
    status=1
  fi
fi
if [ "$status" -eq 0 ] && [ ${#missing_optional[@]} -ne 0 ]; then
  say "installing optional: ${missing_optional[*]}"
  apt install -y -q --no-install-recommends "${missing_optional[@]}" ||
    say "optional packages not installed (${missing_optional[*]}); carrying on without"
fi
after_apt
exit "$status"
