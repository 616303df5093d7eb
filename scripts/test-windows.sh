#!/usr/bin/env bash
# The Windows build under Wine: the store and window tests (offscreen), then
# the desk itself on a virtual screen: a demo file made by checkin-admin.exe,
# a scanned number (typed and Enter) checks that participant in, and the file then checks
# clean with the Linux checkin-admin and reads back with mdb-export.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/windows
bash "$root/scripts/build-windows.sh" --tests
bin=$out/build/bin

# The Linux checkin-admin checks what the Windows programs wrote.
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHECKIN_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target checkin-admin >/dev/null
admin=$root/build/release/bin/checkin-admin

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=$out/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
winpath() { echo "Z:${1//\//\\}"; }
if [ ! -f "$WINEPREFIX/.checkin" ]; then
  echo "Lege die Wine-Umgebung an ..."
  "$wine" wineboot -i >/dev/null 2>&1 || true
  # Wine hands no QT_ variable of ours to Windows programs; the registry's
  # environment reaches every one. Offscreen Qt draws with FreeType from a
  # font folder, and Qt Test writes to the output, not to a debugger.
  "$wine" reg add 'HKCU\Environment' /v QT_QPA_FONTDIR /d "$(winpath /usr/share/fonts/truetype/dejavu)" /f >/dev/null 2>&1
  "$wine" reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  touch "$WINEPREFIX/.checkin"
fi

# The tests read back every Access file they write with the Linux
# mdb-export, through a small Windows bridge (tests/wine).
tools=$out/unix-tools
mkdir -p "$tools"
x86_64-w64-mingw32-gcc-posix -O2 -municode -o "$tools/mdb-export.exe" "$root/tests/wine/unix_bridge.c"
install -m 755 "$root/tests/wine/unix-program.sh" "$tools/mdb-export-unix"
export WINEPATH=$(winpath "$tools")

failed=0
run_test() {
  local name=$1
  shift
  echo "== $name unter Wine"
  if (cd "$bin" && timeout 900 "$wine" "$@"); then
    echo "== $name: bestanden"
  else
    echo "== $name: FEHLGESCHLAGEN"
    failed=1
  fi
}
run_test store store-tests.exe
for backend in access2003 access2007 access2010; do
  run_test "store $backend" store-tests.exe --backend "$backend"
done
run_test store-desk store-tests.exe --desk
run_test window window-tests.exe -platform offscreen

# The desk on a virtual screen.
echo "== Pult unter Wine und Xvfb"
work=$out/desk-run
rm -rf "$work" && mkdir -p "$work"
cp -r "$out/Checkin/." "$work/"
(cd "$work" && "$wine" checkin-admin.exe create-demo demo.mdb --rows 40)
printf '[db]\r\nmain=demo.mdb\r\n' >"$work/Checkin.ini"
# The demo checks some in already: scan the first one who is not.
nr=$(mdb-export "$work/demo.mdb" Teilnehmer | awk -F, 'NR>1 && $5==0 {print $1; exit}')
before=$(mdb-export "$work/demo.mdb" Teilnehmer | awk -F, -v nr="$nr" 'NR>1 && $1==nr {print $0}')

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
desk=
cleanup() {
  [ -n "$desk" ] && kill "$desk" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
sleep 2
# A German laptop: its system locale formats the amounts.
(cd "$work" && LC_ALL=de_DE.UTF-8 exec "$wine" Checkin.exe) &
desk=$!
window=
for _ in $(seq 120); do
  window=$(xdotool search --onlyvisible --name 'Check' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 1
done
if [ -z "$window" ]; then
  echo "== Pult: kein Fenster nach zwei Minuten"
  exit 1
fi
sleep 3
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool type --delay 80 "$nr"
xdotool key Return
sleep 3
import -display "$display" -window root "$out/desk-under-wine.png"
echo "Bildschirmfoto: $out/desk-under-wine.png"
# As Windows closes a window: a close message, which the desk answers by ending.
"$wine" taskkill /im Checkin.exe >/dev/null 2>&1 || true
for _ in $(seq 30); do
  kill -0 "$desk" 2>/dev/null || break
  sleep 1
done
if kill -0 "$desk" 2>/dev/null; then
  echo "== Pult: endet nicht nach dem Schließen des Fensters"
  failed=1
fi
desk=

after=$(mdb-export "$work/demo.mdb" Teilnehmer | awk -F, -v nr="$nr" 'NR>1 && $1==nr {print $0}')
echo "vorher:  $before"
echo "nachher: $after"
if "$admin" check "$work/demo.mdb"; then
  echo "== checkin-admin check: sauber"
else
  echo "== checkin-admin check: FEHLER"
  failed=1
fi
if [ "$(echo "$after" | cut -d, -f5)" != 1 ]; then
  echo "== Nr $nr wurde nicht eingecheckt"
  failed=1
fi
exit $failed
