#!/bin/bash
# Runs as root inside a fresh Debian root (scripts/package-test): installs
# the package with apt as a user's machine would, then checks it as a new
# normal user.  Prints one line per check ("ok NAME" or "FAILED NAME: ...").
# Pixel files go to RESULTS, which the caller compares.
#   in_root.sh PACKAGE.deb RESULTS SAMPLES
set -u
deb=$1 results=$2 samples=$3
export DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8
log=$results/apt.log
failed=0
ok() { echo "ok $1"; }
bad() { echo "FAILED $1: $2"; failed=1; }

dpkg --add-architecture i386
apt-get update -q >"$log" 2>&1
# The GIMP of this release where the package has its plug-in, and man-db
# for man -w.
gimp=""
dpkg-deb -c "$deb" | grep -q '/plug-ins/waver/waver$' && gimp=gimp
apt-get install -y -q --no-install-recommends "$deb" $gimp man-db >>"$log" 2>&1 ||
  { bad install "apt-get install failed: $(tail -n 3 "$log" | tr '\n' ' ')"; exit 1; }
ok install
# The root shares this machine's process ids and user ids: a user id far
# from the ones machines hand out keeps the tester's processes apart from
# other users' (whose tests may end them by user).
useradd -m -K UID_MIN=40000 -K UID_MAX=49999 tester
chown tester "$results"
as_user() { runuser -u tester -- env -i HOME=/home/tester PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"; }

# The command, as the README's first example, from a fresh home: the prefix
# is made on first use, with a line saying so.
as_user waver apply "$samples/before.png" "$results/after.png" --script "$samples/wave.json" --quiet \
  >"$results/apply.out" 2>"$results/apply.err"
rc=$?
if [ $rc -ne 0 ]; then bad apply "exit $rc: $(cat "$results/apply.err")"
elif ! grep -q "making the Wine prefix /home/tester/.local/share/waver/wineprefix" "$results/apply.err"; then
  bad apply "no line about the new prefix: $(cat "$results/apply.err")"
else ok apply; fi
if [ -f /home/tester/.config/waver/LastSettings.bin ] &&
   [ "$(stat -c %U:%a /home/tester/.config/waver)" = tester:700 ] &&
   [ "$(stat -c %U:%a /home/tester/.local/share/waver)" = tester:700 ]; then ok "user folders"
else bad "user folders" "$(ls -ld /home/tester/.config/waver /home/tester/.local/share/waver 2>&1 | tr '\n' ' ')"; fi

page=$(man -w waver 2>&1)
[ "$page" = /usr/share/man/man1/waver.1.gz ] && ok "man page" || bad "man page" "man -w says '$page'"
version=$(as_user waver --version 2>&1)
want="waver $(dpkg-query -W -f '${Version}' waver)"
[ "$version" = "$want" ] && ok version || bad version "'$version', not '$want'"

# GIMP finds the plug-in in the system's folder (the user has none).
points="0,1 24,32 -24,96 0,128"
if [ -z "$gimp" ]; then
  echo "skipped gimp batch: the package has no plug-in for this release's GIMP"
elif command -v gimp-console-2.10 >/dev/null; then
  (cd "$results" && as_user gimp-console-2.10 -i -d -f -b "(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$samples/before.png\" \"before.png\")))
      (drw (car (gimp-image-get-active-drawable img))))
    (plug-in-waver RUN-NONINTERACTIVE img drw \"$points\" \"wrap\")
    (gimp-file-save RUN-NONINTERACTIVE img drw \"$results/gimp.png\" \"gimp.png\"))" \
    -b '(gimp-quit 0)' </dev/null >"$results/gimp.log" 2>&1)
  [ -f "$results/gimp.png" ] && ok "gimp batch" || bad "gimp batch" "$(tail -n 5 "$results/gimp.log" | tr '\n' ' ')"
else
  cat >"$results/job.py" <<PY
from gi.repository import Gimp, Gio
img = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path("$samples/before.png"))
proc = Gimp.get_pdb().lookup_procedure("plug-in-waver")
cfg = proc.create_config()
cfg.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
cfg.set_property("image", img)
cfg.set_core_object_array("drawables", img.get_layers())
cfg.set_property("points", "$points")
cfg.set_property("edge", "wrap")
proc.run(cfg)
Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, img, Gio.File.new_for_path("$results/gimp.png"), None)
PY
  (cd "$results" && as_user gimp-console-3.0 -i --quit --batch-interpreter=python-fu-eval \
    -b "exec(open('$results/job.py').read())" </dev/null >"$results/gimp.log" 2>&1)
  [ -f "$results/gimp.png" ] && ok "gimp batch" || bad "gimp batch" "$(tail -n 5 "$results/gimp.log" | tr '\n' ' ')"
fi

# What the user is told when a part is missing: one line each, and no
# output.  Each case breaks one thing as root and mends it after.
messages() {
  local name=$1 expect=$2 break=$3 mend=$4; shift 4
  eval "$break"
  as_user "$@" /usr/bin/waver apply "$samples/before.png" "$results/none.png" --script "$samples/wave.json" \
    --quiet >/dev/null 2>"$results/message.err"
  local rc=$?
  eval "$mend"
  local lines
  lines=$(wc -l <"$results/message.err")
  if [ $rc -ne 1 ] || [ "$lines" -ne 1 ] || ! grep -qF "$expect" "$results/message.err" ||
     [ -e "$results/none.png" ]; then
    bad "message: $name" "exit $rc, $lines lines: $(cat "$results/message.err")"
  else ok "message: $name"; fi
  rm -f "$results/none.png"
}
host=/usr/lib/waver/waverhost.exe loader=/usr/lib/wine/wine
messages "host program missing" "the Windows host $host is missing (reinstall the waver package)" \
  "mv $host $host.away" "mv $host.away $host"
messages "Wine missing" "Wine is not installed: install the packages wine and wine32:i386" : : \
  PATH=/var/empty
messages "32-bit Wine missing" "Wine's 32-bit part is missing: install the package wine32:i386" \
  "mv $loader $loader.away" "mv $loader.away $loader"
messages "prefix cannot be made" "cannot make the Wine prefix /proc/waver/waver/wineprefix" : : \
  XDG_DATA_HOME=/proc/waver

# Removing the package leaves none of its files.
files=$(dpkg -L waver)
apt-get remove -y -q waver >>"$log" 2>&1 || bad remove "apt-get remove failed"
left=""
for f in $files; do
  [ "$f" = /. ] && continue
  [ -e "$f" ] || continue
  # A folder another package also uses stays.
  [ -d "$f" ] && dpkg -S "$f" >/dev/null 2>&1 && continue
  left="$left $f"
done
[ -z "$left" ] && ok remove || bad remove "left:$left"
exit $failed
