# Sourced by the Windows scripts: Wine, and `use_prefix DIR [tests]` to work
# in a Wine prefix of its own, made at first use. A prefix for tests gets
# what Qt's test programs need in its registry; one without is a Windows as
# a volunteer has it.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
winpath() { echo "Z:${1//\//\\}"; }
use_prefix() {
  export WINEPREFIX=$1
  [ -f "$WINEPREFIX/.checkin" ] && return 0
  echo "Lege die Wine-Umgebung $WINEPREFIX an ..." >&2
  "$wine" wineboot -i >/dev/null 2>&1 || true
  if [ "${2:-}" = tests ]; then
    # Wine hands no QT_ variable of ours to Windows programs; the registry's
    # environment reaches every one. Offscreen Qt draws with FreeType from a
    # font folder, and Qt Test writes to the output, not to a debugger.
    "$wine" reg add 'HKCU\Environment' /v QT_QPA_FONTDIR /d "$(winpath /usr/share/fonts/truetype/dejavu)" /f >/dev/null 2>&1
    "$wine" reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f >/dev/null 2>&1
  fi
  /usr/lib/wine/wineserver -w
  touch "$WINEPREFIX/.checkin"
}
