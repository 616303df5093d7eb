#!/usr/bin/env bash
# Cross-builds the engine and its tests for 64-bit Windows (MinGW-w64) and
# runs them under Wine, in a Wine prefix of their own under build/.
# Usage: jet-windows-test.sh [--build | --run] [gtest filter]
#   (default: build, then run every test; --build only builds and makes the
#   prefix, --run only runs what an earlier --build made, so that ctest can
#   run parts of the suite side by side)
# Exits 77 (ctest: skipped) when the cross compiler or Wine is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/windows-jet"
build_step=1 run_step=1
case "${1:-}" in
  --build) run_step=0; shift ;;
  --run) build_step=0; shift ;;
esac
filter="${1:-*}"

wine=$(command -v wine64 || true)
[ -n "$wine" ] || { [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64; } || true
if [ -z "$wine" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "Übersprungen: MinGW-w64 oder Wine fehlt (scripts/install-deps.sh test installiert beide)."
  exit 77
fi

export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ "$build_step" = 1 ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  start=$(date +%s)
  cmake -S "$root/tests/jet/windows" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" "${launcher[@]}" >/dev/null
  # Two jobs at most: ctest runs other tests beside this build.
  nice cmake --build "$build" --target jet-tests -j 2
  # A prefix made once, without asking anything (no Mono or Gecko installs).
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    wineserver_bin=$(dirname "$wine")/wineserver
    [ -x "$wineserver_bin" ] && "$wineserver_bin" -w || true
  fi
  # Names of scratch files from an earlier, killed run are taken over
  # anyway; leftovers only waste space.
  rm -f "$WINEPREFIX"/drive_c/users/*/Temp/jet-* 2>/dev/null || true
  echo "Windows-Build $(($(date +%s) - start)) s."
fi
[ "$run_step" = 1 ] || exit 0

if [ ! -x "$build/bin/jet-tests.exe" ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "jet-tests.exe fehlt: erst $0 --build" >&2
  exit 1
fi
cd "$build"
status=0
started=$(date +%s)
timeout 900 "$wine" bin/jet-tests.exe --gtest_filter="$filter" || status=$?
echo "Tests unter Wine $(($(date +%s) - started)) s."
exit $status
