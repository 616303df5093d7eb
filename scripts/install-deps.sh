#!/usr/bin/env bash
# Installs the Debian packages a build or a test run needs, only those missing.
# Usage: install-deps.sh run|test|windows
set -euo pipefail
kind=${1:-run}

pkgs=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-multimedia-dev libqt6sql6-sqlite libqt6sql6-psql libicu-dev
      libsqlite3-dev libpq-dev fonts-dejavu-core fonts-liberation2 libxlsxwriter-dev)
if [ "$kind" = test ]; then
  pkgs+=(clang-14 libclang-rt-14-dev mdbtools xvfb xauth imagemagick libgtest-dev postgresql nodejs
         python3-openpyxl poppler-utils openssh-server sshfs)
  # The engine is also cross-built for Windows and its tests run under Wine
  # (64-bit only, so no i386 architecture is needed).
  pkgs+=(g++-mingw-w64-x86-64-posix wine64)
  # Debian's npm conflicts with node packages that bring their own npm; ask for
  # it only when no npm is on the path, so apt never replaces an existing node.
  command -v npm >/dev/null 2>&1 || pkgs+=(npm)
fi
# The Windows build: MinGW-w64 (posix threads, which Qt needs), the tools that
# fetch and unpack Debian's Qt and SQLite sources, Wine and Xvfb for its tests,
# the font the zip carries for the PDF report.
if [ "$kind" = windows ]; then
  pkgs+=(qt6-base-dev-tools g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev wine64 xvfb xauth
         xdotool imagemagick mdbtools zip unzip tcl libz-mingw-w64-dev fonts-dejavu-core)
fi

# The admin tests read our Access files with a second independent reader,
# the npm package mdb-reader, kept under build/ (never in the repository);
# they skip those cases when node or npm is missing or the install fails.
node_reader() {
  [ "$kind" = test ] || return 0
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/build/node-modules"
  [ -d "$dir/node_modules/mdb-reader" ] && return 0
  if command -v npm >/dev/null 2>&1; then
    npm install --silent --no-audit --no-fund --prefix "$dir" mdb-reader >/dev/null 2>&1 ||
      echo "Hinweis: mdb-reader konnte nicht installiert werden; diese Vergleiche werden übersprungen."
  else
    echo "Hinweis: npm fehlt; die Vergleiche mit mdb-reader werden übersprungen."
  fi
}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  node_reader
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installiere fehlende Pakete: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
node_reader
