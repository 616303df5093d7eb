#!/usr/bin/env bash
# Cross-builds Checkin.exe and checkin-admin.exe for 64-bit Windows and packs
# build/windows/Checkin-windows-x64.zip with everything they need.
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
  mkdir -p "$dir/plugins/platforms" "$dir/plugins/sqldrivers" "$dir/plugins/styles"
  cp "$qt"/bin/Qt6{Core,Gui,Widgets,Sql}.dll "$deps/sqlite/sqlite3.dll" "$dir/"
  cp "$(mingw_dll libstdc++-6.dll)" "$(mingw_dll libgcc_s_seh-1.dll)" "$(mingw_dll libwinpthread-1.dll)" "$dir/"
  cp "$qt/plugins/platforms/qwindows.dll" "$dir/plugins/platforms/"
  cp "$qt/plugins/sqldrivers/qsqlite.dll" "$dir/plugins/sqldrivers/"
  if [ -d "$qt/plugins/styles" ]; then
    cp "$qt"/plugins/styles/*.dll "$dir/plugins/styles/"
  fi
  printf '[Paths]\nPrefix=.\nPlugins=plugins\n' >"$dir/qt.conf"
}

pack=$out/Checkin
rm -rf "$pack"
stage "$pack"
cp "$build/bin/Checkin.exe" "$build/bin/checkin-admin.exe" "$pack/"
x86_64-w64-mingw32-strip "$pack"/*.exe
printf '[db]\r\n; Die Datenbank des Pults, z. B. eine Access-Datei auf einer Freigabe:\r\n; main=\\\\server\\regatta\\teilnehmer.mdb\r\nmain=\r\n' \
  >"$pack/Checkin.ini"
rm -f "$out/Checkin-windows-x64.zip"
(cd "$out" && zip -qr Checkin-windows-x64.zip Checkin)

# The tests run beside the same DLLs, plus the offscreen platform and Qt Test.
if [ "$tests" = ON ]; then
  stage "$build/bin"
  cp "$qt/bin/Qt6Test.dll" "$build/bin/"
  cp "$qt/plugins/platforms/qoffscreen.dll" "$build/bin/plugins/platforms/"
fi
echo "$out/Checkin-windows-x64.zip"
