#!/usr/bin/env bash
# consumer_test.sh BUILD_DIR SOURCE_DIR
#
# Installs the session library from BUILD_DIR into a scratch prefix (with
# DESTDIR, as a packager does) and builds tools/session-example against the
# installed files only, twice: with `pkg-config --cflags --libs vek-stratum`
# and the C compiler, and as an outside CMake project with
# find_package(vek-stratum). Each program must print its usage and exit 2
# when given no arguments, so it links and runs.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
scratch=$(mktemp -d /tmp/vek-consumer-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The prefix the build was configured with: the pkg-config file names it.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$scratch/root" cmake --install "$build" --component dev >/dev/null
root="$scratch/root$prefix"
echo "installed:"; (cd "$root" && find . -type f | sort)

# The version macro comes with the headers.
grep -q '#define VEK_STRATUM_VERSION "' "$root/include/vek-stratum/vek_version.h"

check_usage() {
  local program=$1 status=0
  "$program" >"$scratch/out" 2>"$scratch/err" || status=$?
  if [ "$status" -ne 2 ] || ! grep -q '^usage: ' "$scratch/err"; then
    echo "FAIL: $program without arguments: exit $status, stderr: $(cat "$scratch/err")"
    exit 1
  fi
}

# pkg-config, with the prefix moved under DESTDIR the way pkgconf allows.
pc_dir=$(dirname "$(find "$root" -name vek-stratum.pc)")
export PKG_CONFIG_PATH="$pc_dir" PKG_CONFIG_SYSROOT_DIR="$scratch/root"
flags=$(pkg-config --cflags --libs vek-stratum)
echo "pkg-config --cflags --libs vek-stratum: $flags"
[ "$(pkg-config --modversion vek-stratum)" = "$(sed -n 's/^#define VEK_STRATUM_VERSION "\(.*\)"/\1/p' \
   "$root/include/vek-stratum/vek_version.h")" ]
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -o "$scratch/example-pkgconfig" "$source/tools/session-example/session_example.c" $flags
check_usage "$scratch/example-pkgconfig"
echo "pkg-config build: ok"

# find_package.
cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root" -DVEK_EXAMPLE_SOURCE="$source/tools/session-example/session_example.c" \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$scratch/consumer" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
check_usage "$scratch/consumer/session-example"
echo "find_package build: ok"
