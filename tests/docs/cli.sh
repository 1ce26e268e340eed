#!/usr/bin/env bash
# cli.sh BUILD_DIR SOURCE_DIR
#
# The pages that quote the programs' command lines agree with the programs:
#   - each program's man page names exactly the options its --help names;
#   - every option in an option table of docs/running.md or
#     docs/operations.md ("| `--name ...`" under the program's heading) is
#     one its program's --help names (the table may leave some out);
#   - vek-stratum exits as docs/running.md's table of exit statuses says:
#     0 for --help (usage on standard output) and --version, 2 for any other
#     argument (usage on standard error);
#   - the net.core.wmem_max value vek-stratum(8) quotes is the one the
#     package installs (packaging/sysctl.conf);
#   - the chain node that operations.md's install steps say the installed
#     configuration names is the one packaging/config.json lists, alone.
# A program the build left out (the exporter without prometheus-cpp) is
# skipped with a note. Exit status 1 on any disagreement.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
failed=0
scratch=$(mktemp -d /tmp/vek-doc-cli-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

# The long options a text names, one a line, sorted.
options_of() { grep -oE -- '--[a-z][a-z0-9-]*' | LC_ALL=C sort -u; }

# The option table rows of the sections "### NAME" or "### NAME: ..." of
# running.md and operations.md, one option a line.
table_options() {
  awk -v name="$1" '/^#/ { inside = ($0 == "### " name || index($0, "### " name ":") == 1); next }
                    inside && /^\| `--/ { print }' "$source/docs/running.md" "$source/docs/operations.md" |
    { grep -oE -- '`--[a-z][a-z0-9-]*' || true; } | tr -d '`' | LC_ALL=C sort -u
}

for entry in vek-stratum:8 vek-stratum-check-config:1 vek-stratum-check-node:1 vek-devnode:1 vek-miner:1 \
  vek-stratum-exporter:1 vek-stratum-balancer-restart:8; do
  program=${entry%:*} section=${entry#*:}
  if [ ! -x "$build/$program" ]; then
    echo "note: $program not built here; skipped"
    continue
  fi
  help=$(timeout 10 "$build/$program" --help) || { fail "$program --help exits non-zero"; continue; }
  help_options=$(options_of <<<"$help")
  # The options a man page defines: the lines of a font macro that begin
  # with an option (.B \-\-listen, or .BR \-q ", " \-\-quiet), not an
  # example such as "systemctl enable \-\-now".
  man_options=$(sed -e 's/\\-/-/g' "$source/docs/man/$program.$section" |
    grep -E '^\.(B|BR|BI|IR|IP|TP|OP) +-' | options_of || true)
  only_man=$(LC_ALL=C comm -23 <(echo "$man_options") <(echo "$help_options"))
  only_help=$(LC_ALL=C comm -13 <(echo "$man_options") <(echo "$help_options"))
  [ -z "$only_man" ] || fail "$program.$section names options --help does not: $(echo $only_man)"
  [ -z "$only_help" ] || fail "$program --help names options $program.$section does not: $(echo $only_help)"
  [ -n "$only_man$only_help" ] || ok "$program.$section and --help name the same options: $(echo $help_options)"
  table=$(table_options "$program")
  if [ -n "$table" ]; then
    extra=$(LC_ALL=C comm -23 <(echo "$table") <(echo "$help_options"))
    if [ -n "$extra" ]; then
      fail "the docs' table for $program names options --help does not: $(echo $extra)"
    else
      ok "the docs' options for $program are all in --help"
    fi
  fi
done

# Exit statuses, as the table in running.md gives them.
server=$build/vek-stratum
rows=$(grep -E '^\| [0-9] \|' "$source/docs/running.md")
status_of() {
  local code=0
  timeout 10 "$server" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || code=$?
  echo "$code"
}
if [ -x "$server" ]; then
  [ "$(status_of --help)" = 0 ] && grep -q '^usage: vek-stratum$' "$scratch/out" &&
    grep -qE '^\| 0 \|.*`vek-stratum --help`' <<<"$rows" && ok "--help: status 0, usage on standard output" ||
    fail "vek-stratum --help and docs/running.md's exit status table disagree"
  [ "$(status_of --version)" = 0 ] && grep -qE '^\| 0 \|.*`vek-stratum --version`' <<<"$rows" &&
    ok "--version: status 0" || fail "vek-stratum --version and docs/running.md disagree"
  [ "$(status_of --bogus)" = 2 ] && grep -q '^usage: vek-stratum$' "$scratch/err" &&
    grep -qE '^\| 2 \|.*any other argument' <<<"$rows" && ok "another argument: status 2, usage on standard error" ||
    fail "vek-stratum --bogus and docs/running.md's exit status table disagree"
fi

packaged=$(sed -n 's/^net\.core\.wmem_max *= *\([0-9]*\)$/\1/p' "$source/packaging/sysctl.conf")
quoted=$(grep -oE 'wmem_max=[0-9]+' "$source/docs/man/vek-stratum.8" | cut -d= -f2 | sort -u)
[ -n "$packaged" ] && [ "$quoted" = "$packaged" ] && ok "net.core.wmem_max $packaged as packaged" ||
  fail "vek-stratum.8 quotes net.core.wmem_max '$quoted', packaging/sysctl.conf sets '$packaged'"

nodes=$(grep -oE '"host": *"[^"]*", *"port": *[0-9]+' "$source/packaging/config.json" |
  sed -E 's/"host": *"([^"]*)", *"port": *([0-9]+)/\1:\2/')
said=$(tr '\n' ' ' <"$source/docs/operations.md" | grep -oE 'names one chain node, `[^`]+`' |
  sed -E 's/.*`([^`]+)`/\1/' | sort -u)
[ -n "$said" ] && [ "$said" = "$nodes" ] && ok "the installed configuration names one chain node, $nodes" ||
  fail "operations.md says the installed configuration names '$said'; packaging/config.json lists '$(echo $nodes)'"
# Every man page names the version the programs are.
version=$(sed -n 's/^project(vek_stratum VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
for page in "$source"/docs/man/*.[18]; do
  grep -qE "^\.TH [A-Z-]+ [18] \"[0-9-]+\" \"vek-stratum $version\"" "$page" &&
    ok "$(basename "$page") is vek-stratum $version's" ||
    fail "$(basename "$page") does not name vek-stratum $version in its .TH line"
done
exit "$failed"
