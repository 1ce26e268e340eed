#!/usr/bin/env bash
# doc_paths.sh LISTING SOURCE_DIR
#
# Every installed path the documentation names must be installed. LISTING
# holds the installed paths, one absolute path a line (a staging root's
# `find`, or `dpkg -c` cut to its path column). The paths checked are the
# project's own (with "vek" in them) that README.md, CHANGELOG.md,
# docs/*.md, the man pages and the installed text files (the logrotate
# file, the units, the sysctl file, the mtail program) name under the places
# an installation fills: /usr (but not /usr/local), /lib, /etc/vek-stratum
# and /etc/logrotate.d; a system path such as /usr/sbin/policy-rc.d is not
# the packages' to install. A path counts as installed when it is in the
# listing or a listed file lies below it (a folder). An installed text file
# that names a page of the manual (NAME.md) must give its installed path,
# since a reader of /etc/logrotate.d/vek-stratum has no source tree.
#
# The other way round, docs/packaging.md's table of what an installation
# holds names every program, unit, file in /etc, sysctl.d file, data file
# under share/vek-stratum, man page, library, pkg-config file and header of
# the listing, by its file name (a man page without .gz), so that no page
# that lists the files leaves one out. Prints each path with ok or MISSING;
# exit status 1 when one is missing.
set -euo pipefail
listing=$1
source_dir=$2

installed_text=("$source_dir"/packaging/logrotate "$source_dir"/packaging/sysctl.conf
  "$source_dir"/packaging/*.service* "$source_dir"/packaging/*.timer
  "$source_dir"/packaging/mtail/* "$source_dir"/tools/*/*.service.in)
docs=("$source_dir/README.md" "$source_dir/CHANGELOG.md" "$source_dir"/docs/*.md
  "$source_dir"/docs/man/*.[18] "${installed_text[@]}")

bare=$(grep -noE '(^|[^/A-Za-z0-9._-])[A-Za-z0-9_-]+\.md([^A-Za-z0-9]|$)' "${installed_text[@]}" |
  sed "s|^$source_dir/||" || true)
if [ -n "$bare" ]; then
  echo "MISSING: installed files name a page of the manual without its installed path:"
  echo "$bare"
  exit 1
fi
mapfile -t named < <(grep -ohE '(/usr|/lib|/etc/vek-stratum|/etc/logrotate\.d)(/[A-Za-z0-9._+@-]+)+' \
  "${docs[@]}" | sed -e 's/[.]*$//' | grep -v '^/usr/local\(/\|$\)' | grep vek | LC_ALL=C sort -u)
[ ${#named[@]} -ne 0 ] || { echo "doc_paths: the documentation names no installed path" >&2; exit 1; }

paths=$(sed -e 's|^\./|/|' -e 's|/$||' "$listing")
missing=0
for path in "${named[@]}"; do
  if awk -v p="$path" '$0 == p || index($0, p "/") == 1 { found = 1 } END { exit !found }' \
    <<<"$paths"; then
    echo "ok: $path"
  else
    echo "MISSING: $path is named in $(grep -lE -- "(^|[^/A-Za-z0-9._-])${path//./\\.}" "${docs[@]}" | sed "s|^$source_dir/||" | tr '\n' ' ')but not installed"
    missing=1
  fi
done

# Installed files that docs/packaging.md must name.
table=$(tr '\n' ' ' <"$source_dir/docs/packaging.md")
while IFS= read -r path; do
  name=$(basename "$path" .gz)
  if grep -qF -- "\`$name\`" <<<"$table" || grep -qE -- "[/\`]$name\`" <<<"$table"; then
    echo "ok: $path is in docs/packaging.md"
  else
    echo "MISSING: $path is installed but docs/packaging.md does not name it ($name)"
    missing=1
  fi
done < <(grep -E '/s?bin/[^/]+$|/lib/systemd/system/[^/]+\.(service|timer|socket)$|^/etc/.+/[^/]+\.?[^/]*$|/lib/sysctl\.d/[^/]+\.conf$|/share/vek-stratum/.+\.[a-z]+$|/share/man/man[1-8]/[^/]+$|/lib/(.+/)?[^/]+\.a$|/pkgconfig/[^/]+\.pc$|/include/vek-stratum/[^/]+\.h$' <<<"$paths" |
  grep -v '^/etc/[^/]*$' | LC_ALL=C sort -u)
exit "$missing"
