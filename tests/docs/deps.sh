#!/usr/bin/env bash
# deps.sh SOURCE_DIR
#
# docs/running.md's table of what the make targets install ("### What the
# make targets install") quotes tools/install-deps.sh, the one place the
# package lists are kept:
#   - each row's Required and Optional cells are, name for name and in
#     order, the "required:" and "optional:" lines that
#     `install-deps.sh --list TARGET` prints;
#   - every target the script knows has a row;
#   - every make target a row names runs `install-deps.sh TARGET` (as
#     `make -n` shows, its prerequisites included), and every make target
#     that runs the script is named in some row.
# Installs nothing. Exit status 1 on any disagreement.
set -euo pipefail
source_dir=$(realpath "$1")
cd "$source_dir"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

# The table's rows, cells separated by '|', without the header.
rows=$(awk '/^#/ { inside = ($0 == "### What the make targets install"); next }
            inside && /^\| `/ { print }' docs/running.md)
[ -n "$rows" ] || { echo "FAIL: no table under '### What the make targets install' in docs/running.md"; exit 1; }

# The code spans of a cell, one a line.
spans() { grep -oE '`[^`]+`' <<<"$1" | tr -d '`' || true; }
cell() { awk -F'|' -v n="$2" '{ print $(n + 1) }' <<<"$1"; }

# The install-deps targets: the ones its "unknown target" message names.
mapfile -t known < <(sed -n "s/.*unknown target '\$target' (\([a-z, ]*\)).*/\1/p" tools/install-deps.sh |
  tr -d ' ' | tr ',' '\n')
[ ${#known[@]} -gt 1 ] || { echo "FAIL: cannot read the targets of tools/install-deps.sh"; exit 1; }

# What `make -n TARGET` runs of the script: its targets, one a line.
deps_of_make() {
  make -s -n -C "$source_dir" BUILD=/nonexistent DEB_BUILD=/nonexistent FUZZ_BUILD=/nonexistent "$1" 2>/dev/null |
    sed -n 's/.*install-deps\.sh \([a-z ]*\).*/\1/p' | tr ' ' '\n' | grep . || true
}

declare -A named=()
for target in "${known[@]}"; do
  row=$(grep -E "^\| \`$target\` \|" <<<"$rows" || true)
  if [ -z "$row" ]; then
    fail "docs/running.md has no row for install-deps target '$target'"
    continue
  fi
  listed=$(bash tools/install-deps.sh --list "$target")
  want_required=$(sed -n 's/^required: //p' <<<"$listed")
  want_optional=$(sed -n 's/^optional: //p' <<<"$listed")
  got_required=$(spans "$(cell "$row" 3)" | paste -sd' ' -)
  got_optional=$(spans "$(cell "$row" 4)" | paste -sd' ' -)
  [ "$got_required" = "$want_required" ] ||
    fail "$target: the page says required '$got_required', --list says '$want_required'"
  [ "$got_optional" = "$want_optional" ] ||
    fail "$target: the page says optional '$got_optional', --list says '$want_optional'"
  [ "$got_required|$got_optional" != "$want_required|$want_optional" ] ||
    ok "$target: the page quotes --list ($want_required${want_optional:+; optional $want_optional})"
  while read -r make_target; do
    [ -n "$make_target" ] || continue
    make_target=${make_target#make}
    make_target=${make_target# }
    [ -n "$make_target" ] || make_target=all
    named[$make_target]=1
    if deps_of_make "$make_target" | grep -qxF "$target"; then
      ok "make $make_target runs install-deps.sh $target"
    else
      fail "the page says make $make_target installs what '$target' needs; make -n $make_target runs: $(deps_of_make "$make_target" | paste -sd' ' -)"
    fi
  done < <(spans "$(cell "$row" 2)" | grep -E '^make( |$)')
done
[ "$(wc -l <<<"$rows")" -eq ${#known[@]} ] || fail "the table has rows for targets tools/install-deps.sh does not know"

# Every make target that runs the script is named.
for make_target in $(sed -n 's/^\.PHONY: *//p' Makefile); do
  [ -z "${named[$make_target]:-}" ] || continue
  if [ -n "$(deps_of_make "$make_target")" ]; then
    fail "make $make_target runs install-deps.sh $(deps_of_make "$make_target" | paste -sd' ' -), but the table does not name it"
  fi
done
exit "$failed"
