#!/bin/sh
# Runs a cross-built Windows program under Wine for CTest and test discovery.
#
# The first Wine program of a session starts Wine's background services, and
# they inherit that program's standard output and error. Were those CTest's
# pipes, CTest would wait for the services to exit, long after the program
# ended. So the program writes to files here, which are copied out once it
# ends. Standard input is empty so that nothing can wait on a terminal.
export WINEDEBUG="${WINEDEBUG--all}"
out=$(mktemp) && err=$(mktemp) || exit 125
status=0
wine "$@" </dev/null >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$status"
