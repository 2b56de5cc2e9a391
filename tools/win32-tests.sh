#!/usr/bin/env bash
# Builds the Windows pieces (native overlay pill, window drag, the ground floor core/) with
# mingw-w64 and runs their tests under Wine on a virtual X display. Runs on the host, which
# must be Debian/Ubuntu with apt: the build root has no Wine. Installs the toolchain, CMake,
# Ninja, nlohmann/json (header-only), Wine, Xvfb and PulseAudio on the first run.
# PortAudio for Windows comes from tools/win32-deps.sh --portaudio (built once, cached). The
# capture tests record from a PulseAudio server of the run's own, whose default source is the
# monitor of a null sink that they play speech into.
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
PACKAGES+=(pulseaudio pulseaudio-utils)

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
  local portaudio
  portaudio=$("$TOP/tools/win32-deps.sh" --portaudio --prefix) || die "PortAudio for Windows could not be built"
  # A new PortAudio build (another version) has a prefix of its own: the tree is configured again.
  if [ ! -f "$tree/build.ninja" ] || ! grep -qxF "VESK_PORTAUDIO_PREFIX:PATH=$portaudio" "$tree/CMakeCache.txt"; then
    cmake -S "$TOP/tests/win32" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOP/tools/mingw-w64.cmake" \
      -DVESK_JSON_INCLUDE="$json" -DVESK_EXE_DIR="$OUT" -DVESK_PORTAUDIO_PREFIX="$portaudio" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; die "cannot configure the Windows build"; }
  fi
  if [ -f "$OUT/win32_tests.exe" ] && ninja -C "$tree" -n 2>/dev/null | grep -q '^ninja: no work to do'; then
    return 0
  fi
  say "cross-compiling the Windows tests"
  cmake --build "$tree" -j "${VESK_JOBS:-4}" >"$log" 2>&1 || { grep -E -A5 'error|Error' "$log" | head -n 60 >&2; die "cross-compilation failed"; }
}

XVFB_PID=""
PULSE_PID="" SILENCE_PIDS=() PULSE_DIR=""
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && [ -n "${WINESERVER:-}" ] && "$WINESERVER" -k >/dev/null 2>&1 || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  local pid
  # The silent streams end first: they would report the server's end.
  for pid in "${SILENCE_PIDS[@]}"; do { kill "$pid" && wait "$pid"; } 2>/dev/null || true; done
  if [ -n "$PULSE_PID" ]; then { kill "$PULSE_PID" && wait "$PULSE_PID"; } 2>/dev/null || true; fi
  [ -n "$PULSE_DIR" ] && rm -rf "$PULSE_DIR"
  true
}

# A PulseAudio server of this run's own (in a private XDG_RUNTIME_DIR that Wine's audio driver
# and paplay then use) with a null sink "vmic", the default output, whose monitor is the
# default source: what is played into the sink is what a program records from the default
# microphone. The monitor of a second one, "vmic2", is a microphone that only a program that
# chooses it hears. Each sink's description is its name. A null sink that plays nothing
# renders in blocks of its longest latency (2 s); a silent low-latency stream keeps each
# running in short blocks, as a real microphone delivers samples all the time.
MIC_READY_AT=0
start_microphone() {
  PULSE_DIR=$(mktemp -d -t vesk-win32-pulse.XXXXXX)
  export XDG_RUNTIME_DIR="$PULSE_DIR" PULSE_RUNTIME_PATH="$PULSE_DIR/pulse"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr --log-level=error \
    -L module-native-protocol-unix -L "module-null-sink sink_name=vmic rate=44100 sink_properties=device.description=vmic" \
    -L "module-null-sink sink_name=vmic2 rate=44100 sink_properties=device.description=vmic2" -L module-always-sink \
    2>"$OUT/pulseaudio.log" &
  PULSE_PID=$!
  local _
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if ! pactl set-default-sink vmic >/dev/null 2>&1 || ! pactl set-default-source vmic.monitor >/dev/null 2>&1; then
    die "the PulseAudio test server did not start ($OUT/pulseaudio.log)"
  fi
  local sink
  for sink in vmic vmic2; do
    pacat --playback --device="$sink" --latency-msec=20 /dev/zero &
    SILENCE_PIDS+=($!)
  done
  MIC_READY_AT=$(($(date +%s%N) / 1000000 + 2200))
  export VESK_TEST_PAPLAY VESK_TEST_SINK=vmic VESK_TEST_OTHER_SINK=vmic2 VESK_TEST_DATA
  VESK_TEST_PAPLAY=$(command -v paplay) || die "no paplay on the host (pulseaudio-utils)"
  VESK_TEST_DATA=$(cd "$TOP/../shared/test-data" 2>/dev/null && pwd) || die "no test data beside the work tree (../shared/test-data)"
}

# Waits until the sink's first long block has passed.
wait_for_microphone() {
  local left=$((MIC_READY_AT - $(date +%s%N) / 1000000))
  if [ "$left" -gt 0 ]; then sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"; fi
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
start_microphone

WINE=$(wine_bin)
WINESERVER=$(command -v wineserver 2>/dev/null || echo "$(dirname "$WINE")/wineserver")
export WINEPREFIX="$PREFIX_DIR" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the Wine prefix in build/wine-prefix (first run only)"
  mkdir -p "$WINEPREFIX"
  "$WINE" wineboot -i >/dev/null 2>&1 || die "wineboot failed"
  "$WINESERVER" -w
fi

wait_for_microphone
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
