#!/usr/bin/env bash
# Builds the Windows pieces (native overlay pill, window drag, the ground floor core/) with
# mingw-w64 and runs their tests under Wine on a virtual X display. Runs on the host, which
# must be Debian/Ubuntu with apt: the build root has no Wine. Installs the toolchain, CMake,
# Ninja, nlohmann/json (header-only), Wine and Xvfb on the first run.
#
#   tools/win32-tests.sh          build and run every case
#
# The last line is "N passed, N failed"; the exit status is non-zero when a case fails or the
# run could not happen.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT="$TOP/build/win32"
PREFIX_DIR="$TOP/build/wine-prefix"
PACKAGES=(g++-mingw-w64-x86-64-posix cmake ninja-build nlohmann-json3-dev wine64 xvfb xdotool)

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

. "$TOP/tools/host-packages.sh"

wine_bin() {
  command -v wine64 2>/dev/null || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } ||
    command -v wine 2>/dev/null || die "no wine64 binary found"
}

# The test program is a CMake project of its own (tests/win32/CMakeLists.txt) built with
# tools/mingw-w64.cmake; Ninja rebuilds only what changed.
build() {
  mkdir -p "$OUT"
  local tree="$OUT/cmake" log="$OUT/build.log"
  # The cross compiler sees the host's nlohmann/json through a folder that holds only a link
  # to it, never the host's whole include folder.
  local json="$OUT/json-include"
  mkdir -p "$json"
  [ -d /usr/include/nlohmann ] || die "nlohmann/json is missing on the host (nlohmann-json3-dev)"
  ln -sfn /usr/include/nlohmann "$json/nlohmann"
  if [ ! -f "$tree/build.ninja" ]; then
    cmake -S "$TOP/tests/win32" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOP/tools/mingw-w64.cmake" \
      -DVESK_JSON_INCLUDE="$json" -DVESK_EXE_DIR="$OUT" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; die "cannot configure the Windows build"; }
  fi
  if [ -f "$OUT/win32_tests.exe" ] && ninja -C "$tree" -n 2>/dev/null | grep -q '^ninja: no work to do'; then
    return 0
  fi
  say "cross-compiling the Windows tests"
  cmake --build "$tree" -j "${VESK_JOBS:-4}" >"$log" 2>&1 || { grep -E -A5 'error|Error' "$log" | head -n 60 >&2; die "cross-compilation failed"; }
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

ensure_host_packages "${PACKAGES[@]}"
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
