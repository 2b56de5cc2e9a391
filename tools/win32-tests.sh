#!/usr/bin/env bash
# Builds the Windows pieces (native overlay pill, window drag) with mingw-w64 and runs their
# tests under Wine on a virtual X display. Runs on the host, which must be Debian/Ubuntu with
# apt: the build root has no Wine. Installs the toolchain, Wine and Xvfb on the first run.
#
#   tools/win32-tests.sh          build and run every case
#
# The last line is "N passed, N failed"; the exit status is non-zero when a case fails or the
# run could not happen.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT="$TOP/build/win32"
PREFIX_DIR="$TOP/build/wine-prefix"
PACKAGES=(g++-mingw-w64-x86-64 wine64 xvfb)

say() { printf 'win32-tests: %s\n' "$*" >&2; }
COUNTS="$OUT/test-counts"
# Reports a run that could not happen as one failed case.
die() {
  say "$*"
  mkdir -p "$OUT"
  echo "0 1" >"$COUNTS"
  [ "${WIN32_TESTS_NO_SUMMARY:-0}" = 1 ] || echo "0 passed, 1 failed"
  exit 1
}

ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || die "need ${missing[*]} on the host (run as root, or install them)"
  say "installing ${missing[*]} on the host (first run only)"
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

wine_bin() {
  command -v wine64 2>/dev/null || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } ||
    command -v wine 2>/dev/null || die "no wine64 binary found"
}

build() {
  mkdir -p "$OUT"
  local cxx=x86_64-w64-mingw32-g++
  local sources=(
    "$TOP/overlay/win32_overlay.cpp" "$TOP/overlay/colors.cpp" "$TOP/platform/create_overlay.cpp" "$TOP/platform/win32_drag.cpp"
    "$TOP"/tests/win32/*.cpp)
  local exe="$OUT/win32_tests.exe"
  if [ -f "$exe" ] && [ -z "$(find "$TOP/overlay" "$TOP/tests/win32" "$TOP/platform/win32_drag.h" \
    "$TOP/platform/win32_drag.cpp" "$TOP/platform/create_overlay.cpp" "${BASH_SOURCE[0]}" -type f -newer "$exe" | head -n 1)" ]; then
    return 0
  fi
  say "cross-compiling the Windows tests"
  # Static runtime: Wine then needs no mingw DLLs beside the program.
  "$cxx" -std=c++20 -O1 -g -Wall -Wextra -Werror -I"$TOP" -I"$TOP/tests/win32" \
    "${sources[@]}" -o "$exe" \
    -static -static-libgcc -static-libstdc++ -lgdiplus -lgdi32 -luser32 ||
    die "cross-compilation failed"
}

XVFB_PID=""
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && [ -n "${WINESERVER:-}" ] && "$WINESERVER" -k >/dev/null 2>&1 || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}

# A virtual display on a free display number (Xvfb picks it and reports it on a descriptor).
# An odd width exercises the pill's floor division.
start_display() {
  local fdfile="$OUT/xvfb-display"
  rm -f "$fdfile"
  Xvfb -displayfd 3 -screen 0 1023x768x24 -br -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
  XVFB_PID=$!
  local _
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.05; done
  [ -s "$fdfile" ] || die "Xvfb did not start"
  export DISPLAY=":$(tr -d '[:space:]' <"$fdfile")"
}

ensure_packages
[ "${1:-}" = --install-only ] && exit 0
build
trap cleanup EXIT
start_display

WINE=$(wine_bin)
WINESERVER=$(command -v wineserver 2>/dev/null || echo "$(dirname "$WINE")/wineserver")
export WINEPREFIX="$PREFIX_DIR" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the Wine prefix in build/wine-prefix (first run only)"
  mkdir -p "$WINEPREFIX"
  "$WINE" wineboot -i >/dev/null 2>&1 || die "wineboot failed"
  "$WINESERVER" -w
fi

rc=0
(cd "$OUT" && timeout 300 "$WINE" ./win32_tests.exe 2>"$OUT/wine-stderr.log") | tr -d '\r' >"$OUT/output.txt" || rc=$?
summary=$(tail -n 1 "$OUT/output.txt")
# ./dev prints one summary for all its tests and asks for the cases alone.
if [ "${WIN32_TESTS_NO_SUMMARY:-0}" = 1 ]; then grep -v -x -E '[0-9]+ passed, [0-9]+ failed' "$OUT/output.txt" || true
else cat "$OUT/output.txt"; fi
if [[ "$summary" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
  passed=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]}
else
  say "the test program ended without its summary (status $rc); wine's messages:"
  tail -n 20 "$OUT/wine-stderr.log" >&2
  passed=0 failed=1
  [ "${WIN32_TESTS_NO_SUMMARY:-0}" = 1 ] || echo "0 passed, 1 failed"
fi
echo "$passed $failed" >"$COUNTS"
[ "$failed" = 0 ] && [ "$rc" = 0 ]
