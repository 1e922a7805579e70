#!/bin/sh
# The chat sample end to end, each peer its own process over loopback: what
# one client types reaches the other client, the server sees both come and
# go, every program ends with 0, and a client whose server is gone says it
# could not connect and ends with 1.
#
# usage: ChatSampleTest.sh PATH_TO_CHAT
set -eu
chat=$1
work=$(mktemp -d)
pids=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "chat test: $*"; for f in "$work"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }
# Waits until FILE has a line matching PATTERN; the bound is generous, the
# wait ends as soon as the line is there.
wait_for_line() {
  tries=0
  until grep -q "$2" "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 1200 ] || fail "no line matching '$2' in $1 after 120 s"
    sleep 0.1
  done
}

"$chat" server 0 >"$work/server.out" 2>&1 &
server=$!
pids="$server"
wait_for_line "$work/server.out" "^chat server on port"
port=$(sed -n 's/^chat server on port \([0-9]*\);.*/\1/p' "$work/server.out")

# Bob stays connected while his input (a pipe held open here) has not ended.
mkfifo "$work/bob.in"
"$chat" client 127.0.0.1 "$port" bob <"$work/bob.in" >"$work/bob.out" 2>&1 &
bob=$!
pids="$pids $bob"
exec 3>"$work/bob.in"
wait_for_line "$work/bob.out" "^connected to 127.0.0.1:$port"

# Alice says one line and leaves at the end of her input.
printf 'hello from alice\n' | "$chat" client 127.0.0.1 "$port" alice >"$work/alice.out" 2>&1 ||
  fail "alice's client ended with $?"
wait_for_line "$work/bob.out" "^alice: hello from alice$"
wait_for_line "$work/server.out" "left$"

exec 3>&-
wait "$bob" || fail "bob's client ended with $?"
kill -INT "$server"
wait "$server" || fail "the server ended with $?"
grep -q "^server stopped$" "$work/server.out" || fail "the server did not stop cleanly"
[ "$(grep -c ' joined$' "$work/server.out")" -eq 2 ] || fail "the server did not see both clients join"

# Nobody listens on the port now: the attempt fails and says so.
status=0
"$chat" client 127.0.0.1 "$port" carol </dev/null >"$work/carol.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a client without a server ended with $status"
grep -q "^could not connect: " "$work/carol.out" || fail "a client without a server did not say why"
echo "chat sample: relayed a line between two clients; a refused client failed cleanly"
