#!/usr/bin/env bash
# The Windows build under Wine: the store and window tests (offscreen), then
# the zip as a volunteer unpacks it, into "C:\Regatta Müritz" of a Wine
# prefix without any test settings: every checkin-admin command on names
# with spaces and umlauts, what it writes to a redirected output, the
# report, and the desk on the shipped demo file: a scanned number (typed and
# Enter) checks that participant in, and the file then checks clean with the
# Linux checkin-admin and reads back with mdb-export.
#
# Usage: test-windows.sh [--zip-only]   (--zip-only: only the zip, without
# the store and window suites). CHECKIN_ADMIN names a Linux checkin-admin to
# judge the files with instead of building one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/windows
suites=yes
[ "${1:-}" = --zip-only ] && suites=no
if [ "$suites" = yes ]; then
  bash "$root/scripts/build-windows.sh" --tests
else
  bash "$root/scripts/build-windows.sh"
fi
bin=$out/build/bin

# The Linux checkin-admin checks what the Windows programs wrote.
admin=${CHECKIN_ADMIN:-}
if [ -z "$admin" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHECKIN_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target checkin-admin >/dev/null
  admin=$root/build/release/bin/checkin-admin
fi

source "$root/scripts/wine-env.sh"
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
if [ "$suites" = yes ]; then
  use_prefix "$out/wine" tests
  # The tests read back every Access file they write with the Linux
  # mdb-export, through a small Windows bridge (tests/wine).
  tools=$out/unix-tools
  mkdir -p "$tools"
  x86_64-w64-mingw32-gcc-posix -O2 -municode -o "$tools/mdb-export.exe" "$root/tests/wine/unix_bridge.c"
  install -m 755 "$root/tests/wine/unix-program.sh" "$tools/mdb-export-unix"
  export WINEPATH=$(winpath "$tools")
  run_test store store-tests.exe
  for backend in access2003 access2007 access2010; do
    run_test "store $backend" store-tests.exe --backend "$backend"
  done
  run_test store-desk store-tests.exe --desk
  run_test window window-tests.exe -platform offscreen
fi

# The zip as shipped, in a Windows without any of the tests' settings.
use_prefix "$out/wine-clean"
unset WINEPATH
drive=$WINEPREFIX/drive_c
home="$drive/Regatta Müritz"
win='C:\Regatta Müritz'
rm -rf "$home" "$drive/entpackt"
unzip -q "$out/Checkin-windows-x64.zip" -d "$drive/entpackt"
mv "$drive/entpackt/Checkin" "$home"
rmdir "$drive/entpackt"
# The desks' records from an earlier run.
rm -rf "$drive"/users/*/AppData/Local/Checkin
logs=$out/admin-run
rm -rf "$logs" && mkdir -p "$logs"

step() {
  local name=$1
  shift
  if "$@"; then
    echo "== $name: bestanden"
  else
    echo "== $name: FEHLGESCHLAGEN"
    failed=1
  fi
}
# checkin-admin.exe from the unpacked folder, output and errors into files
# (a redirected output: UTF-8 bytes) named after the step.
run_admin() {
  local log=$1 want=$2
  shift 2
  local code=0
  (cd "$home" && "$wine" checkin-admin.exe "$@") >"$logs/$log.out" 2>"$logs/$log.err" || code=$?
  if [ "$code" != "$want" ]; then
    echo "checkin-admin $*: Exit-Code $code statt $want"
    cat "$logs/$log.err"
    return 1
  fi
}
utf8_has() { iconv -f UTF-8 -t UTF-8 "$1" >/dev/null && grep -qF -- "$2" "$1"; }
rows() { mdb-export "$1" Teilnehmer | tail -n +2 | wc -l; }

echo "== checkin-admin.exe aus dem ZIP in $win"
db="$win\\Müritz Übung.mdb"
step "create-demo mit Umlauten im Pfad" run_admin demo 0 create-demo "$db" --rows 40
step "create-demo: Datei unter ihrem Namen" test -s "$home/Müritz Übung.mdb"
step "create-demo: Ausgabe in UTF-8" utf8_has "$logs/demo.out" "Müritz Übung.mdb"
step "create-demo: mdb-export liest 40 Zeilen" test "$(rows "$home/Müritz Übung.mdb")" = 40
step "check" run_admin check 0 check "$db"
step "check: Fehlermeldung in UTF-8" run_admin missing 1 check "$win\\fehlt März.mdb"
step "check: Fehlermeldung nennt die Datei" utf8_has "$logs/missing.err" "fehlt März.mdb"
printf 'TeilnehmerNr;NachName;Vorname;Ruderverein;GesamtBetrag\r\n9001;Dvořák;Jiří;Ruderverein Müritz Waren;25,00\r\n9002;Jürgensen;Åsa;Ruderverein Müritz Waren;30,00\r\n' \
  >"$home/teilnehmer neu ä.csv"
step "import einer CSV mit ä im Namen" run_admin import 0 import "$db" "$win\\teilnehmer neu ä.csv"
step "import: mdb-export liest die neuen Namen" \
  bash -c 'mdb-export "$1" Teilnehmer | grep -q "Dvořák" && mdb-export "$1" Teilnehmer | grep -q "Jürgensen"' _ "$home/Müritz Übung.mdb"
step "import: die Datei prüft sauber (Linux)" "$admin" check "$home/Müritz Übung.mdb"
step "export nach .xlsx mit Umlaut" run_admin xlsx 0 export "$db" "$win\\Liste März.xlsx"
step "export .xlsx: die Namen stehen darin" \
  bash -c 'unzip -p "$1" xl/worksheets/sheet1.xml | grep -q "Dvořák"' _ "$home/Liste März.xlsx"
# ř has no place in the Windows code page the library opens files with.
step "export nach .xlsx, Name außerhalb der ANSI-Codepage" run_admin xlsx2 0 export "$db" "$win\\Liste Dvořák.xlsx"
step "export .xlsx: die Arbeitsmappe ist ganz" \
  bash -c 'unzip -tq "$1" >/dev/null && unzip -p "$1" xl/worksheets/sheet1.xml | grep -q "Jürgensen"' _ "$home/Liste Dvořák.xlsx"
step "export nach .csv, ein Verein mit Umlaut" \
  run_admin csv 0 export "$db" "$win\\Liste März.csv" --club "Ruderverein Müritz Waren"
step "export .csv: genau die zwei des Vereins" test "$(tail -n +2 "$home/Liste März.csv" | grep -c 'Müritz Waren')" = 2
step "dump: Ausgabe in UTF-8" run_admin dump 0 dump "$db" Teilnehmer
step "dump: nennt Dvořák" utf8_has "$logs/dump.out" "Dvořák"
step "report nach PDF" run_admin pdf 0 report "$db" "$win\\Bericht März.pdf"
step "report: keine Meldung von Qt" test ! -s "$logs/pdf.err"
step "report: ein PDF mit der mitgelieferten Schrift" \
  bash -c 'head -c 5 "$1" | grep -q "%PDF-" && grep -aq "DejaVuSans" "$1"' _ "$home/Bericht März.pdf"
step "report nach HTML" run_admin html 0 report "$db" "$win\\Bericht März.html"
step "report .html: nennt die Zahlen" utf8_has "$home/Bericht März.html" "Meldestand"
step "keine Teildateien übrig" test -z "$(find "$home" -name '*.teil*')"

# The desk on a virtual screen, started in its folder as a double-click
# does, on the demo file the zip ships.
echo "== Pult aus dem ZIP unter Wine und Xvfb"
nr=$(mdb-export "$home/demo.mdb" Teilnehmer | awk -F, 'NR>1 && $5==0 {print $1; exit}')
before=$(mdb-export "$home/demo.mdb" Teilnehmer | awk -F, -v nr="$nr" 'NR>1 && $1==nr {print $0}')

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
(cd "$home" && LC_ALL=de_DE.UTF-8 exec "$wine" Checkin.exe) &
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

after=$(mdb-export "$home/demo.mdb" Teilnehmer | awk -F, -v nr="$nr" 'NR>1 && $1==nr {print $0}')
echo "vorher:  $before"
echo "nachher: $after"
if "$admin" check "$home/demo.mdb"; then
  echo "== checkin-admin check: sauber"
else
  echo "== checkin-admin check: FEHLER"
  failed=1
fi
if [ "$(echo "$after" | cut -d, -f5)" != 1 ]; then
  echo "== Nr $nr wurde nicht eingecheckt"
  failed=1
fi
echo "== Dauer: $((SECONDS / 60)) min $((SECONDS % 60)) s"
exit $failed
