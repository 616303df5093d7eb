#!/usr/bin/env bash
# Cross-builds the parts of Qt the desk uses (Core, Gui, Widgets, Sql with the
# SQLite driver, Test, the qwindows and qoffscreen platform plugins) for 64-bit
# Windows with MinGW-w64, from Debian's own Qt source, into build/qt-windows.
# Runs once: a finished build is reused. Prints the install prefix on
# standard output, everything else on standard error.
#
# The host tools (moc, rcc, uic) come from Debian's qt6-base-dev-tools, which
# must be the same Qt version as the source, so the source is fetched at exactly
# the installed version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CHECKIN_QT_WINDOWS:-$root/build/qt-windows}
prefix=$cache/qt
jobs=${JOBS:-$(nproc)}
exec 3>&1 1>&2

if [ -f "$prefix/.fertig" ]; then
  echo "$prefix" >&3
  exit 0
fi

bash "$root/scripts/install-deps.sh" windows
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# Debian's source packages: a deb-src entry for the suites the machine already
# installs from, added once.
if ! ls /var/lib/apt/lists/*_source_Sources* >/dev/null 2>&1; then
  if ! grep -rqs '^Types: *deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    src=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      grep -qi 'debian.org' "$f" || continue
      sed 's/^Types: *deb$/Types: deb-src/' "$f" >>"$src"
      echo >>"$src"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb .*debian\.org' /etc/apt/sources.list | sed 's/^deb /deb-src /' >>"$src" || true
    fi
    if ! grep -q deb-src "$src"; then
      echo "Keine Debian-Paketquelle gefunden, aus der die Qt-Quellen geholt werden könnten." >&2
      exit 1
    fi
    "${sudo[@]}" install -m 644 "$src" /etc/apt/sources.list.d/checkin-quellen.sources
    rm -f "$src"
  fi
  # Another apt run may hold the lists for a while.
  for i in $(seq 60); do
    "${sudo[@]}" apt-get update -qq && break
    [ "$i" -lt 60 ] || exit 1
    sleep 10
  done
fi

mkdir -p "$cache/src"
qtver=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
qtsrc=$(ls -d "$cache"/src/qt6-base-*/ 2>/dev/null | head -1 || true)
if [ -z "$qtsrc" ]; then
  (cd "$cache/src" && apt-get source -qq "qt6-base=$qtver")
  qtsrc=$(ls -d "$cache"/src/qt6-base-*/ | head -1)
fi
sqlsrc=$(ls -d "$cache"/src/sqlite3-*/ 2>/dev/null | head -1 || true)
if [ -z "$sqlsrc" ]; then
  (cd "$cache/src" && apt-get source -qq sqlite3)
  sqlsrc=$(ls -d "$cache"/src/sqlite3-*/ | head -1)
fi
xlsxsrc=$(ls -d "$cache"/src/libxlsxwriter-*/ 2>/dev/null | head -1 || true)
if [ -z "$xlsxsrc" ]; then
  (cd "$cache/src" && apt-get source -qq libxlsxwriter)
  xlsxsrc=$(ls -d "$cache"/src/libxlsxwriter-*/ | head -1)
fi
echo "Qt-Quellen: $qtsrc"
echo "SQLite-Quellen: $sqlsrc"

# SQLite as one DLL that Qt's driver and the desk's store share, as they
# share Debian's libsqlite3 on Linux: the store works on the driver's own
# connection handle, which only the same library may touch. SQLite's source
# makes the single-file form; the options are Debian's.
if [ ! -f "$cache/sqlite/sqlite3.dll" ]; then
  rm -rf "$cache/sqlite-gen" && mkdir -p "$cache/sqlite-gen" "$cache/sqlite"
  (cd "$cache/sqlite-gen" && "$sqlsrc/configure" --disable-tcl >/dev/null && make sqlite3.c >/dev/null)
  cp "$cache"/sqlite-gen/sqlite3.{c,h} "$cache"/sqlite-gen/sqlite3ext.h "$cache/sqlite/"
  x86_64-w64-mingw32-gcc-posix -O2 -fno-strict-aliasing -shared -static-libgcc \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
    -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS \
    -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK \
    -DSQLITE_ENABLE_SESSION -DSQLITE_MAX_VARIABLE_NUMBER=250000 "-DSQLITE_API=__declspec(dllexport)" \
    "$cache/sqlite/sqlite3.c" -o "$cache/sqlite/sqlite3.dll" -Wl,--out-implib,"$cache/sqlite/libsqlite3.dll.a"
fi

cat >"$cache/toolchain.cmake" <<'TC'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The workbook writer of checkin-admin's export, static, with zlib from
# Debian's MinGW package linked in.
if [ ! -f "$cache/xlsxwriter/lib/libxlsxwriter.a" ]; then
  cmake -S "$xlsxsrc" -B "$cache/xlsxwriter-build" -G Ninja "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$cache/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$cache/xlsxwriter" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a >/dev/null
  cmake --build "$cache/xlsxwriter-build" -j "$jobs"
  cmake --install "$cache/xlsxwriter-build" >/dev/null
fi

# Everything the desk does not use stays out: no network, D-Bus, OpenGL, fonts
# from the system, no other SQL drivers. Zlib, PCRE2, libpng and FreeType
# (the offscreen platform of the tests draws text with it) come from Qt's
# bundled copies. The tablet support needs a header
# Debian's source leaves out; the desk has no use for it. OpenGL goes through
# INPUT_opengl and its dynamic features: with only FEATURE_opengl off, Qt 6.4 keeps "dynamic OpenGL"
# on and its Windows platform plugin then fails to compile
# (qwindowswindow.cpp: QOpenGLStaticContext not declared). Gui builds its
# DirectWrite font database only together with Direct2D, which stays off, so
# DirectWrite 3 goes too: the platform plugin would ask for that database.
cmake -S "$qtsrc" -B "$cache/build" -G Ninja "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$cache/toolchain.cmake" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF \
  -DQT_GENERATE_SBOM=OFF -DFEATURE_pkg_config=OFF \
  -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_opengl_dynamic=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF -DFEATURE_egl=OFF \
  -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF -DFEATURE_icu=OFF \
  -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF -DFEATURE_harfbuzz=OFF -DFEATURE_fontconfig=OFF \
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
  -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF \
  -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
  -DSQLite3_INCLUDE_DIR="$cache/sqlite" -DSQLite3_LIBRARY="$cache/sqlite/libsqlite3.dll.a" -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF \
  -DFEATURE_sql_mysql=OFF -DFEATURE_sql_ibase=OFF -DFEATURE_sql_oci=OFF -DFEATURE_sql_db2=OFF \
  -DFEATURE_openssl=OFF -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_glib=OFF \
  -DFEATURE_textmarkdownreader=OFF -DFEATURE_textodfwriter=OFF -DFEATURE_androiddeployqt=OFF
cmake --build "$cache/build" -j "$jobs"
cmake --install "$cache/build"
touch "$prefix/.fertig"
echo "$prefix" >&3
