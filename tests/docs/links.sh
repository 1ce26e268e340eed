#!/usr/bin/env bash
# links.sh SOURCE_DIR
# links.sh --installed DOC_DIR
#
# Every relative link between the pages of the manual (README.md,
# CHANGELOG.md, docs/*.md) names a file or folder of the tree, and every
# #anchor names a heading of the page it points into, with the anchors a
# Markdown renderer makes: lower case, punctuation dropped but for '-' and
# '_', spaces as '-', a repeated heading with -1, -2, ... Links inside code
# blocks and to other sites are not checked. Prints each broken link with
# its page and line; exit status 1 when there is one.
#
# With --installed, the same for the manual as installed in DOC_DIR
# (/usr/share/doc/vek-stratum, or that folder in a staging root): its
# README.md and docs/*.md, whose links must name files that are installed
# beside them or elsewhere in the same root (the changelog, the man
# pages). The changelog is installed compressed and is not read.
set -euo pipefail
if [ "$1" = --installed ]; then
  source_dir=$(realpath "$2")
  cd "$source_dir"
  pages=(README.md docs/*.md)
else
  source_dir=$(realpath "$1")
  cd "$source_dir"
  pages=(README.md CHANGELOG.md docs/*.md)
fi

# The links of page $1, one "LINE TARGET" a line, outside fenced code.
links() {
  awk '/^[ \t]*```/ { fenced = !fenced; next }
       fenced { next }
       { line = $0; gsub(/`[^`]*`/, "", line)
         while (match(line, /\]\([^) \t]+\)/)) {
           print NR, substr(line, RSTART + 2, RLENGTH - 3)
           line = substr(line, RSTART + RLENGTH)
         } }' "$1"
}

# The anchors of page $1's headings, one a line.
anchors() {
  awk '/^[ \t]*```/ { fenced = !fenced; next }
       fenced || !/^#+ / { next }
       { text = $0; sub(/^#+ +/, "", text); text = tolower(text)
         gsub(/[^a-z0-9 _-]/, "", text); gsub(/ /, "-", text)
         anchor = text; if (seen[text]++) anchor = text "-" (seen[text] - 1)
         print anchor }' "$1"
}

broken=0
checked=0
for page in "${pages[@]}"; do
  [ -f "$page" ] || { echo "MISSING page: $page"; broken=1; continue; }
  dir=$(dirname "$page")
  while read -r line target; do
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=""
    [[ $target == *"#"* ]] && anchor=${target#*#}
    file=$page
    if [ -n "$path" ]; then
      file=$dir/$path
      if [ ! -e "$file" ]; then
        echo "BROKEN $page:$line: $target: no file $(realpath -m --relative-to=. "$file")"
        broken=1
        continue
      fi
    fi
    if [ -n "$anchor" ]; then
      if [[ $file != *.md ]] || ! anchors "$file" | grep -qxF -- "$anchor"; then
        echo "BROKEN $page:$line: $target: no heading #$anchor in $(realpath -m --relative-to=. "$file")"
        broken=1
        continue
      fi
    fi
    checked=$((checked + 1))
  done < <(links "$page")
done
echo "links: $checked links checked in ${#pages[@]} pages"
exit "$broken"
