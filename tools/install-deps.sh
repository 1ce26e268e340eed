#!/usr/bin/env bash
# Installs the Debian packages a make target needs, and only those.
#
#   bash tools/install-deps.sh [TARGET...]     (default: build)
#
# Targets: build, test, run, bench, deb, fuzz, format; every target needs what
# build needs as well. Nothing is installed when everything is present, so
# `make build` works with no network and no root on a prepared machine.
#
# Required packages that are missing are installed with apt-get, as root or
# through sudo; without either, the script prints the exact apt-get line and
# stops with status 1. Optional packages are never fatal: when they cannot
# be installed the script says so and carries on.
#
# To add a package, append it to the array of the target that uses it.
set -euo pipefail

# Compiling the server, its tools and its library.
build_required=(cmake ninja-build g++)
build_optional=()

# The test suite: GoogleTest, OpenSSL (the independent oracle), the sandbox
# (unshare, ip), and the programs the operations tests drive.
test_required=(libgtest-dev libgmock-dev libssl-dev iproute2 util-linux
  prometheus-cpp-dev prometheus haproxy nftables pkgconf)
test_optional=(libbenchmark-dev)
# The log's counters: the mtail program's own test and the Prometheus test.
test_required+=(mtail)

# `make run`: the private mount namespace and the process tools.
run_required=(util-linux)
run_optional=()

# Benchmarks.
bench_required=(libbenchmark-dev)
bench_optional=()

# Debian packages.
deb_required=(lintian dpkg-dev fakeroot debhelper systemd file logrotate pkgconf man-db)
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

targets=("$@")
[ ${#targets[@]} -ne 0 ] || targets=(build)

required=("${build_required[@]}")
optional=("${build_optional[@]}")
for target in "${targets[@]}"; do
  case $target in
    build) ;;
    test) required+=("${test_required[@]}"); optional+=("${test_optional[@]}") ;;
    run) required+=("${run_required[@]}"); optional+=("${run_optional[@]}") ;;
    bench) required+=("${bench_required[@]}"); optional+=("${bench_optional[@]}") ;;
    deb) required+=("${deb_required[@]}"); optional+=("${deb_optional[@]}") ;;
    fuzz) required+=("${fuzz_required[@]}"); optional+=("${fuzz_optional[@]}") ;;
    format) required+=("${format_required[@]}"); optional+=("${format_optional[@]}") ;;
    *)
      say "unknown target '$target' (build, test, run, bench, deb, fuzz, format)" >&2
      exit 2
      ;;
  esac
done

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
if [ ${#missing_required[@]} -ne 0 ]; then
  say "installing: ${missing_required[*]}"
  if ! apt install -y -q "${missing_required[@]}"; then
    say "could not install ${missing_required[*]}, required for ${targets[*]}" >&2
    exit 1
  fi
fi
if [ ${#missing_optional[@]} -ne 0 ]; then
  say "installing optional: ${missing_optional[*]}"
  apt install -y -q "${missing_optional[@]}" ||
    say "optional packages not installed (${missing_optional[*]}); carrying on without"
fi
exit 0
