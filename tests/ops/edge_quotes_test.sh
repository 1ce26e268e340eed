#!/usr/bin/env bash
# edge_quotes_test.sh SOURCE_DIR
#
# docs/operations.md quotes the edge's limits from the two examples
# (docs/examples/haproxy.cfg, docs/examples/vek-stratum-edge.nft), which the
# edge tests run: every line of its code blocks that sets a per-source limit
# is a line of one of them, word for word, and the two numbers its text
# states (open connections, new connections a minute) are the examples'.
set -euo pipefail
cd "$1"
guide=docs/operations.md
examples=(docs/examples/haproxy.cfg docs/examples/vek-stratum-edge.nft)
failed=0

# The example lines, trimmed, one a line.
known=$(sed 's/^[[:space:]]*//; s/[[:space:]]*$//' "${examples[@]}")
quoted=$(awk '/^[ \t]*```/ { fenced = !fenced; next } fenced' "$guide" |
  grep -E 'sc0_conn|stick-table|ct count|limit rate' | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
[ -n "$quoted" ] || { echo "FAIL: $guide quotes no limit of the examples"; exit 1; }
while IFS= read -r line; do
  if grep -qxF -- "$line" <<<"$known"; then
    echo "ok: quoted: $line"
  else
    echo "FAIL: $guide quotes a line no example has: $line"
    failed=$((failed + 1))
  fi
done <<<"$quoted"

# The numbers of the text against the examples'.
open=$(sed -n 's/.*sc0_conn_cur gt \([0-9]*\).*/\1/p' docs/examples/haproxy.cfg | sort -u)
rate=$(sed -n 's/.*sc0_conn_rate gt \([0-9]*\).*/\1/p' docs/examples/haproxy.cfg | sort -u)
nft_open=$(sed -n 's/.*ct count over \([0-9]*\).*/\1/p' docs/examples/vek-stratum-edge.nft)
nft_rate=$(sed -n 's|.*limit rate over \([0-9]*\)/minute burst \1 packets.*|\1|p' docs/examples/vek-stratum-edge.nft)
for pair in "open:$open:$nft_open" "rate:$rate:$nft_rate"; do
  IFS=: read -r what haproxy nft <<<"$pair"
  if [ -z "$haproxy" ] || [ "$haproxy" != "$nft" ]; then
    echo "FAIL: the examples' $what limits differ: haproxy.cfg '$haproxy', vek-stratum-edge.nft '$nft'"
    failed=$((failed + 1))
  fi
done
for stated in "**Open: $open.**" "**New: $rate a minute**"; do
  if grep -qF -- "$stated" "$guide"; then
    echo "ok: $guide states $stated"
  else
    echo "FAIL: $guide does not state $stated"
    failed=$((failed + 1))
  fi
done

[ "$failed" -eq 0 ] || { echo "$failed failed"; exit 1; }
echo "edge quotes: all match the examples"
