#!/usr/bin/env bash
# source_install_test.sh BUILD_DIR SOURCE_DIR
#
# Installs BUILD_DIR from source into a staging root (DESTDIR) the ways the
# documentation gives, and checks that what is installed names where the
# files really are:
#   - `cmake --install BUILD --prefix /usr`, the documented way, although the
#     build was configured with another prefix; then a prefix outside the
#     usual ones, and the prefix the build was configured with (no --prefix);
#   - for each: every unit's ExecStart= program is installed at that path,
#     every unit is in the one unit folder, lib/systemd/system under the
#     prefix; the pkg-config file's prefix, library and header folders are
#     that prefix's, with the library and the header in them;
#   - for each: every link of the installed manual names an installed file
#     (tests/docs/links.sh --installed);
#   - for prefix /usr: every installed path that README.md, docs/ and the man
#     pages name is installed (doc_paths.sh).
# Needs no root: nothing outside the staging root is written.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
scratch=$(mktemp -d /tmp/vek-source-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }

configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")

# install_and_check NAME PREFIX [--prefix PREFIX]
install_and_check() {
  local name=$1 prefix=$2 root="$scratch/$1"
  shift 2
  echo "== cmake --install $* (prefix $prefix)"
  DESTDIR="$root" cmake --install "$build" "$@" >"$scratch/$name.log" 2>&1 ||
    { cat "$scratch/$name.log"; fail "cmake --install $*"; }
  (cd "$root" && find . | sed -e 's|^\.||' | grep .) >"$scratch/$name.listing"

  # Units: all in one folder, each ExecStart= program installed there.
  local unit_dir="$prefix/lib/systemd/system" units unit program
  units=$(grep -E '\.(service|timer|socket|path)$' "$scratch/$name.listing" || true)
  [ -n "$units" ] || fail "no systemd unit installed"
  while IFS= read -r unit; do
    [ "$(dirname "$unit")" = "$unit_dir" ] || fail "$unit is not in $unit_dir"
    grep -q '^ExecStart=' "$root$unit" || continue
    program=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$root$unit" | tail -n 1)
    # The project's programs are installed here; another one (logrotate,
    # say) must be on this system.
    case $program in
      /*/vek-*) [ -x "$root$program" ] || fail "$unit: ExecStart=$program, not installed there" ;;
      /*) [ -x "$program" ] || fail "$unit: ExecStart=$program is not on this system" ;;
      *) fail "$unit: ExecStart=$program is not an absolute path" ;;
    esac
    ok "$unit: ExecStart=$program"
  done <<<"$units"

  # The pkg-config file.
  local pc pc_prefix libdir includedir
  pc=$(grep '/pkgconfig/vek-stratum\.pc$' "$scratch/$name.listing") || fail "no vek-stratum.pc"
  pc_prefix=$(sed -n 's/^prefix=//p' "$root$pc")
  [ "$pc_prefix" = "$prefix" ] || fail "$pc: prefix=$pc_prefix"
  libdir=$(PKG_CONFIG_PATH="$root$(dirname "$pc")" pkg-config --variable=libdir vek-stratum)
  includedir=$(PKG_CONFIG_PATH="$root$(dirname "$pc")" pkg-config --variable=includedir vek-stratum)
  case $libdir in "$prefix"/*) ;; *) fail "$pc: libdir=$libdir is not under $prefix" ;; esac
  [ -f "$root$libdir/libvekstratum.a" ] || fail "$pc: libdir=$libdir holds no libvekstratum.a"
  [ -f "$root$includedir/vek_stratum.h" ] || fail "$pc: includedir=$includedir holds no vek_stratum.h"
  ok "$pc: prefix=$pc_prefix, libdir=$libdir, includedir=$includedir, with the library and headers"

  # The installed manual: its links hold inside the staging root.
  local manual="$root$prefix/share/doc/vek-stratum" links
  links=$(bash "$source/tests/docs/links.sh" --installed "$manual") ||
    { echo "$links"; fail "links of the manual installed in $prefix/share/doc/vek-stratum"; }
  ok "the manual installed in $prefix/share/doc/vek-stratum: ${links##*links: }"
}

install_and_check usr /usr --prefix /usr
bash "$source/tests/install/doc_paths.sh" "$scratch/usr.listing" "$source" || fail "paths named in the docs"
ok "every installed path the documentation names is installed"
install_and_check opt /opt/vek-stratum --prefix /opt/vek-stratum
install_and_check configured "$configured"

echo
echo "source install test: $passed passed, 0 failed"
