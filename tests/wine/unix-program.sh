#!/bin/sh
# The Linux half of the Windows bridge (unix_bridge.c), installed as
# NAME-unix beside NAME.exe: runs /usr/bin/NAME with its output in files
# beside $1 and writes the exit code last, which the bridge waits for.
base=$1
shift
program=/usr/bin/$(basename "$0" -unix)
"$program" "$@" >"$base.out" 2>"$base.err"
echo $? >"$base.rc.tmp" && mv "$base.rc.tmp" "$base.rc"
