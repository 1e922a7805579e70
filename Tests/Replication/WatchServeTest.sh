#!/bin/sh
# kelvor watch following kelvor serve --objects, each its own process over
# loopback: watch sees the objects constructed, moving and (with --churn)
# destroyed, ends with 0, and its closing count agrees with what it saw
# come and go.
#
# usage: WatchServeTest.sh PATH_TO_KELVOR
set -eu
kelvor=$1
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "watch test: $*"; for f in "$work"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }

"$kelvor" serve --bind 127.0.0.1 --port 0 --objects 5 --churn 300 >"$work/serve.out" 2>&1 &
server=$!
tries=0
until port=$(sed -n 's/^serving on 127\.0\.0\.1:\([0-9][0-9]*\),.*/\1/p' "$work/serve.out") && [ -n "$port" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 600 ] || fail "the server did not start"
  sleep 0.1
done

"$kelvor" watch 127.0.0.1 "$port" --seconds 2 >"$work/watch.out" 2>&1 || fail "watch ended with $?"
constructed=$(grep -c '^constructed object [0-9]* at ' "$work/watch.out" || true)
destroyed=$(grep -c '^destroyed object [0-9]*$' "$work/watch.out" || true)
moved=$(grep -c '^object [0-9]* moved to ' "$work/watch.out" || true)
count=$(sed -n 's/^objects: \([0-9]*\)$/\1/p' "$work/watch.out")
[ "$constructed" -ge 5 ] || fail "$constructed constructions"
[ "$destroyed" -ge 1 ] || fail "no destruction"
[ "$moved" -ge 1 ] || fail "no move"
[ "$count" = $((constructed - destroyed)) ] || fail "closing count $count after $constructed made and $destroyed destroyed"
[ "$count" -ge 4 ] && [ "$count" -le 5 ] || fail "closing count $count"

echo "watch test: passed ($constructed constructed, $destroyed destroyed, $moved moves, $count left)"
