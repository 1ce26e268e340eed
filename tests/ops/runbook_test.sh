#!/usr/bin/env bash
# runbook_test.sh ALERT_RULES RUNBOOK LINKS_SCRIPT
#
# Every alert of the shipped rules says what to do: its runbook_url points
# into the installed runbook (/usr/share/doc/vek-stratum/docs/runbook.md)
# at an anchor that is a heading of RUNBOOK, the alert's own entry (the
# alert's name in lower case, as a Markdown renderer makes the anchor of a
# heading that is the name); and every entry of the runbook named like an
# alert is one of the rules. The anchors are made by LINKS_SCRIPT's own
# function (tests/docs/links.sh), so both checks agree on them.
set -euo pipefail
rules=$1
runbook=$2
links_script=$3
installed=file:///usr/share/doc/vek-stratum/docs/runbook.md

eval "$(sed -n '/^anchors() {$/,/^}$/p' "$links_script")"
declare -F anchors >/dev/null || { echo "FAIL: no anchors() in $links_script"; exit 1; }
headings=$(anchors "$runbook")

# "ALERT URL" for each rule, URL empty when the rule has none.
pairs=$(awk '/^ *- alert: / { if (name != "") print name, url; name = $3; url = "" }
             /^ *runbook_url: / { url = $2; gsub(/"/, "", url) }
             END { if (name != "") print name, url }' "$rules")
[ -n "$pairs" ] || { echo "FAIL: no alerts in $rules"; exit 1; }

failed=0
alerts=()
while read -r alert url; do
  alerts+=("$alert")
  want="$installed#${alert,,}"
  if [ "$url" != "$want" ]; then
    echo "FAIL: $alert: runbook_url is '${url}', not $want"
    failed=$((failed + 1))
  elif ! grep -qxF -- "${alert,,}" <<<"$headings"; then
    echo "FAIL: $alert: no heading #${alert,,} in $runbook"
    failed=$((failed + 1))
  else
    echo "ok: $alert -> runbook.md#${alert,,}"
  fi
done <<<"$pairs"

# An entry for an alert that is no longer shipped would send no one there.
while read -r heading; do
  found=0
  for alert in "${alerts[@]}"; do [ "${alert,,}" = "$heading" ] && found=1; done
  if [ "$found" -eq 0 ]; then
    echo "FAIL: the runbook has an entry #$heading for no shipped alert"
    failed=$((failed + 1))
  fi
done < <(grep '^vekstratum' <<<"$headings")

[ "$failed" -eq 0 ] || { echo "$failed failed"; exit 1; }
echo "runbook: ${#alerts[@]} alerts, each with its entry"
