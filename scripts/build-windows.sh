#!/usr/bin/env bash
# Cross-builds Checkin.exe and checkin-admin.exe for 64-bit Windows and packs
# build/windows/Checkin-windows-x64.zip with everything they need: the DLLs
# and plugins they load (stripped), the font of the PDF report, a demo
# database the shipped Checkin.ini opens, the German quick start
# LIESMICH.txt and the licence texts of every part.
# Usage: build-windows.sh [--tests]   (--tests also builds the store and window tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
tests=OFF
[ "${1:-}" = --tests ] && tests=ON

qt=$(bash "$root/scripts/build-qt-windows.sh")
deps=$(dirname "$qt")
out=$root/build/windows
build=$out/build

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Qt's own toolchain file finds the cross-built Qt and hands on to ours.
# One C++ runtime in the process: Qt's DLLs use MinGW's shared one, so the
# programs do too.
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_EXE_LINKER_FLAGS="" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCHECKIN_WINDOWS_LIBS="$deps" -DCHECKIN_TESTS=$tests -DCHECKIN_FIXTURES="$root/../shared/fixtures" >/dev/null
targets=(Checkin checkin-admin)
[ "$tests" = ON ] && targets+=(store-tests window-tests)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# What the programs load: Qt's DLLs and plugins (found through qt.conf),
# SQLite, and MinGW's C++ runtime.
mingw_dll() {
  local f
  for f in /usr/lib/gcc/x86_64-w64-mingw32/*-posix/"$1" /usr/x86_64-w64-mingw32/lib/"$1"; do
    [ -f "$f" ] && { echo "$f"; return; }
  done
  echo "$1 fehlt (MinGW-w64 installiert?)" >&2
  exit 1
}
stage() {
  local dir=$1
  mkdir -p "$dir/plugins/platforms" "$dir/plugins/sqldrivers" "$dir/plugins/styles" "$dir/fonts"
  cp "$qt"/bin/Qt6{Core,Gui,Widgets,Sql}.dll "$deps/sqlite/sqlite3.dll" "$dir/"
  cp "$(mingw_dll libstdc++-6.dll)" "$(mingw_dll libgcc_s_seh-1.dll)" "$(mingw_dll libwinpthread-1.dll)" "$dir/"
  # qoffscreen: checkin-admin's report draws without a screen.
  cp "$qt/plugins/platforms/qwindows.dll" "$qt/plugins/platforms/qoffscreen.dll" "$dir/plugins/platforms/"
  cp "$qt/plugins/sqldrivers/qsqlite.dll" "$dir/plugins/sqldrivers/"
  if [ -d "$qt/plugins/styles" ]; then
    cp "$qt"/plugins/styles/*.dll "$dir/plugins/styles/"
  fi
  # Offscreen Qt on Windows draws only with the fonts in its library folder
  # (Libraries=. makes that fonts\ beside the programs): the report's font.
  cp /usr/share/fonts/truetype/dejavu/DejaVuSans{,-Bold}.ttf "$dir/fonts/"
  printf '[Paths]\r\nPrefix=.\r\nPlugins=plugins\r\nLibraries=.\r\n' >"$dir/qt.conf"
}
# Text for Notepad: CRLF line ends.
crlf() { sed 's/\r*$/\r/'; }

pack=$out/Checkin
rm -rf "$pack"
stage "$pack"
cp "$build/bin/Checkin.exe" "$build/bin/checkin-admin.exe" "$pack/"
x86_64-w64-mingw32-strip "$pack"/*.exe
find "$pack" -name '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# The demo the shipped Checkin.ini opens, made by the packed tool itself.
# A name without a drive is taken from the folder the desk starts in, which
# is the program's folder on a double-click.
source "$root/scripts/wine-env.sh"
use_prefix "$out/wine-clean"
(cd "$pack" && "$wine" checkin-admin.exe create-demo demo.mdb --rows 400 >/dev/null)
if [ ! -s "$pack/demo.mdb" ]; then
  echo "checkin-admin.exe create-demo hat unter Wine keine demo.mdb angelegt" >&2
  exit 1
fi
{
  printf '[db]\n'
  printf '; Die Datenbank des Pults. Zu Beginn die Beispiel-Regatta neben dem Programm;\n'
  printf '; für die Regatta z. B. eine Access-Datei auf einer Freigabe:\n'
  printf '; main=\\\\server\\regatta\\teilnehmer.mdb\n'
  printf 'main=demo.mdb\n\n[desk]\n'
  printf '; Der Name dieses Platzes, wie ihn die anderen Pulte nennen (sonst der Rechnername):\n'
  printf '; name=Halle links\n'
} | crlf >"$pack/Checkin.ini"
crlf <"$root/docs/windows/LIESMICH.txt" >"$pack/LIESMICH.txt"

# Every licence of what the zip carries, with the versions built.
lic=$pack/Lizenzen
mkdir -p "$lic/Qt-Teile"
qtsrc=$(ls -d "$deps"/src/qt6-base-*/ | head -1)
xlsxsrc=$(ls -d "$deps"/src/libxlsxwriter-*/ | head -1)
qtdeb=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
xlsxver=$(basename "$xlsxsrc")
sqlver=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$deps/sqlite/sqlite3.h")
sed -e "s/@QTVERSION@/${qtdeb%%+*}/g" -e "s/@QTDEBVERSION@/$qtdeb/g" -e "s/@SQLITEVERSION@/$sqlver/g" \
  -e "s/@XLSXVERSION@/${xlsxver#libxlsxwriter-}/g" "$root/docs/windows/LIZENZEN.txt" | crlf >"$lic/LIESMICH.txt"
cp "$qtsrc/LICENSES/LGPL-3.0-only.txt" "$lic/LGPL-3.0.txt"
cp "$qtsrc/LICENSES/GPL-3.0-only.txt" "$lic/GPL-3.0.txt"
cp "$qtsrc/debian/copyright" "$lic/Qt-Urheber.txt"
# The third-party code built into Qt Core and Gui.
for part in blake2 double-conversion easing freetype icc libpng md4 md5 pcre2 rfc6234 sha1 sha3 tinycbor zlib; do
  find "$qtsrc/src/3rdparty/$part" -maxdepth 1 -type f \
    \( -iname '*licen[cs]e*' -o -iname 'copying*' -o -name qt_attribution.json \) |
    while read -r f; do cp "$f" "$lic/Qt-Teile/$part-$(basename "$f")"; done
done
cp "$qtsrc/src/3rdparty/freetype/docs/FTL.TXT" "$lic/Qt-Teile/freetype-FTL.txt"
{
  echo "SQLite $sqlver (sqlite3.dll), aus dem Kopf seiner Quellen:"
  sed -n '3,9s/^\*\* \{0,1\}//p' "$deps/sqlite/sqlite3.h"
} | crlf >"$lic/SQLite.txt"
cp "$xlsxsrc/License.txt" "$lic/libxlsxwriter.txt"
cp /usr/share/doc/libz-mingw-w64/copyright "$lic/zlib.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$lic/MinGW-w64-GCC.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$lic/MinGW-w64-Laufzeit.txt"
cp /usr/share/doc/fonts-dejavu-core/copyright "$lic/DejaVu.txt"
# Checkin's own licence, once the project has one.
for f in "$root"/LICENSE* "$root"/LICENCE* "$root"/COPYING*; do
  if [ -f "$f" ]; then cp "$f" "$lic/Checkin-$(basename "$f" .txt).txt"; fi
done

rm -f "$out/Checkin-windows-x64.zip"
(cd "$out" && zip -qr Checkin-windows-x64.zip Checkin)

# The tests run beside the same DLLs, plus Qt Test.
if [ "$tests" = ON ]; then
  stage "$build/bin"
  cp "$qt/bin/Qt6Test.dll" "$build/bin/"
fi
echo "$out/Checkin-windows-x64.zip"
