#!/usr/bin/env bash
# Installs the Debian packages a build or a test run needs, only those missing.
# Usage: install-deps.sh run|test
set -euo pipefail
kind=${1:-run}

pkgs=(cmake ninja-build g++ pkg-config qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql libicu-dev
      libsqlite3-dev fonts-dejavu-core fonts-liberation2)
if [ "$kind" = test ]; then
  pkgs+=(clang-14 libclang-rt-14-dev mdbtools xvfb xauth imagemagick libgtest-dev postgresql)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installiere fehlende Pakete: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
