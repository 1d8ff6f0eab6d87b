# Sourced by the scripts: the build folder, its Wine prefix and helpers to
# start and stop an Xvfb display and a persistent wineserver by process id.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${WAVER_BUILD:-$root/build}
frontend=$build/frontend
export WINEPREFIX="$build/wineprefix" WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="

waver_build() {
  "$root/scripts/setup" "$build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" -j"$(nproc)" "$@" >"$build/build.log" 2>&1 || {
    tail -n 60 "$build/build.log" >&2; echo "build failed (log: $build/build.log)" >&2; return 1; }
  # The native front end, in a build of its own for this machine.
  if [ ! -f "$frontend/CMakeCache.txt" ]; then
    cmake -S "$root/frontend" -B "$frontend" -DWAVER_CROSS_BUILD="$build" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$frontend" -j"$(nproc)" >"$frontend/build.log" 2>&1 || {
    tail -n 60 "$frontend/build.log" >&2; echo "build failed (log: $frontend/build.log)" >&2; return 1; }
}

# Starts Xvfb on a free display unless DISPLAY already works; sets xvfb_pid.
xvfb_pid=""
waver_start_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  # Xvfb picks its display number itself (-displayfd): one on whose sockets
  # it can all listen, the abstract one included, which only one server can
  # hold.  The machine's roots (scripts/debian13) each
  # have their own /tmp and lock files but share the abstract socket of a
  # number, which an X client tries first: a server started on a number
  # given to it listens even where another root's server holds that socket,
  # and its clients then reach the other server (two suites on one display).
  local fifo n=""
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/waver-xvfb.XXXXXX")
  mkfifo -m 600 "$fifo" || { echo "could not start Xvfb" >&2; return 1; }
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 20 n <"$fifo" || true
  rm -f "$fifo"
  if [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    export DISPLAY=":$n"
    return 0
  fi
  kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
  echo "could not start Xvfb" >&2; return 1
}

wineserver_pid=""
waver_start_wineserver() {
  # A server of this prefix that a run left (it stays a while after its last
  # program, longer while a kept host waits) would refuse to let ours start,
  # take the services booted below, and not be the one stopped at the end:
  # they would stay for good.  End it, and its programs, first.
  wineserver -k >/dev/null 2>&1 && wineserver -w
  wineserver -p >/dev/null 2>&1 &
  wineserver_pid=$!
  # Start Wine's background services now, detached from our output: a service
  # started by the first test would inherit ctest's pipe and keep it open.
  wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
}

waver_stop_all() {
  [ -n "$wineserver_pid" ] && { wineserver -k >/dev/null 2>&1 || true; wait "$wineserver_pid" 2>/dev/null || true; }
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
  wineserver_pid=""; xvfb_pid=""
}
