#!/usr/bin/env bash
# Runs `waver apply` on the largest images the filter takes, which are too
# large for the test suite: 20000 x 20000 RGBA (1.6 GB of pixels) and
# 32767 x 32767 grey (1.07 GB), as uncompressed TIFF in and out.  Prints
# each run's wall time, its peak memory, its exit code and whether a row of
# the output moved as the curve says (a constant curve turns every row
# alike).
#   bench/large_images.sh [FOLDER]      (default: a temporary folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
trap 'rm -f "$work"/*.tif "$work"/*.v' EXIT
run() {
  local w=$1 h=$2 bands=$3 name=$4
  vips gaussnoise "$work/n.v" "$w" "$h" --sigma 40 --mean 128 >/dev/null
  if [ "$bands" -gt 1 ]; then
    vips bandjoin "$work/n.v $work/n.v $work/n.v $work/n.v" "$work/j.v"
    vips cast "$work/j.v" "$work/$name.tif" uchar
  else
    vips cast "$work/n.v" "$work/$name.tif" uchar
  fi
  rm -f "$work"/*.v
  local start end rc
  start=$(date +%s.%N)
  set +e
  # The peak memory of the front end and its hosts, sampled as the command
  # benchmark does.
  python3 -c '
import subprocess, sys, time
# No compiled copy of the benchmark left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import command_bench as c
p = subprocess.Popen(sys.argv[3:])
peak = 0
while p.poll() is None:
    peak = max(peak, c.run_memory(c.run_processes(p.pid)))
    time.sleep(0.02)
print(f"peak memory {peak >> 20} MB, {peak / int(sys.argv[2]):.2f} times the pixels")
sys.exit(p.returncode)' "$root/bench" "$(( w * h * bands ))" \
    "$root/waver" apply "$work/$name.tif" "$work/$name-out.tif" --points "16,0 16,128" --edge wrap
  rc=$?
  set -e
  end=$(date +%s.%N)
  echo "$name: ${w} x ${h} x ${bands}: exit $rc in $(echo "$end - $start" | bc) s"
  if [ $rc -eq 0 ]; then
    # A middle row of the output is that row of the input turned by an
    # eighth of the height, rounded to a whole pixel (the curve's ends are
    # pinned to the rows around the area, so its first row may differ by the
    # resampling; and an eighth of an odd height is a fraction, which the
    # resampling blends).
    local k=$(( (h + 4) / 8 % w )) y=$(( h / 2 ))
    vips crop "$work/$name.tif" "$work/a.v" 0 "$y" "$w" 1
    vips crop "$work/$name-out.tif" "$work/b.v" 0 "$y" "$w" 1
    vips wrap "$work/a.v" "$work/c.v" --x "$(( w - k ))" --y 0 2>/dev/null || true
    local d1 d2
    d1=$(vips subtract "$work/c.v" "$work/b.v" "$work/d.v" >/dev/null && vips abs "$work/d.v" "$work/e.v" && vips max "$work/e.v")
    vips wrap "$work/a.v" "$work/c.v" --x "$k" --y 0
    d2=$(vips subtract "$work/c.v" "$work/b.v" "$work/d.v" >/dev/null && vips abs "$work/d.v" "$work/e.v" && vips max "$work/e.v")
    echo "$name: row $y turned by $k: largest difference $d1 one way, $d2 the other (small on one side: the shift is computed in 16.16 fixed point and resampled)"
  fi
  rm -f "$work/$name.tif" "$work/$name-out.tif" "$work"/*.v
}
run 20000 20000 4 rgba20000
run 32767 32767 1 grey32767
