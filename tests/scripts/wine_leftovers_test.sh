#!/usr/bin/env bash
# scripts/test started right after a run: the run's Wine server still runs
# (it stays a while after its last program).  The test scripts' server start
# must end it and start their own; else their server does not start, Wine's
# services boot on the run's server (or on one that a program starts while
# the run's goes), and they stay for good once that server has gone, since
# the scripts' stop finds no server of theirs.  Works in a prefix of its
# own, so that the test run's server is not touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
export WAVER_BUILD=$scratch
source "$root/scripts/env.sh"
# Processes of the scratch prefix: its programs work in it, its server in a
# folder named after the prefix's device and inode.
listed() {
  local p d tag
  tag=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for p in $(ps -eo pid=,stat= | awk '$2 !~ /^Z/ {print $1}'); do
    d=$(readlink "/proc/$p/cwd" 2>/dev/null) || continue
    [[ "$d" == "$WINEPREFIX"* || "$d" == */"$tag" ]] && echo "$p $(ps -o args= -p "$p")"
  done
  return 0
}
cleanup() {
  local left; left=$(listed | awk '{print $1}')
  [ -n "$left" ] && kill -9 $left 2>/dev/null
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wineserver -w
# What a run leaves: a server that stays ten seconds after its last program.
wineserver -p10
runs=$(listed | awk '/wineserver/ {print $1}')
[ -n "$runs" ] || { echo "the run's server did not start"; exit 1; }
waver_start_wineserver
if ps -o stat= -p "$runs" | grep -qv '^Z'; then  # a zombie has ended
  echo "the test scripts took the run's Wine server ($runs) instead of starting their own"
  exit 1
fi
waver_stop_all
sleep 1
left=$(listed)
if [ -n "$left" ]; then
  echo "Wine programs left behind by the test scripts' server start and stop:"
  echo "$left"
  exit 1
fi
echo "no Wine program left behind"
