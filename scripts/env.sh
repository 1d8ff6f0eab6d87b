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
  local n lock
  for n in $(seq 90 140); do
    lock=/tmp/.X$n-lock
    [ -e "$lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    # An X server in another root (scripts/debian13) has its own /tmp but
    # shares the abstract socket of its display number, which an X client
    # tries first: a number whose abstract socket is taken is not used, and
    # ours listens on its socket file only, so that a suite in another root
    # that takes the same number reaches its own server, never this one.
    grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -nolisten local >/dev/null 2>&1 &
    xvfb_pid=$!
    # The display is ours once its lock file names our server: a suite that
    # started at the same moment may have taken the number first.
    for _ in $(seq 50); do
      if [ -e "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' \n' <"$lock" 2>/dev/null)" = "$xvfb_pid" ]; then
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
  done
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
