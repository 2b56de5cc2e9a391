#!/usr/bin/env bash
# The first-run journey of the installed program: builds the Debian package in the build
# environment, installs it with apt into a fresh copy of a clean Debian testing root (a
# minimal system with only the desktop test tools: a virtual X server, PulseAudio, xdotool,
# ImageMagick), and runs the journey driver (tests/journey) there as a user would meet the
# program. Runs on the host as root, like ./dev's build root.
#
#   tools/journey.sh
#
# The clean root's base is made once (debootstrap, about a minute) and kept beside the build
# root; every run works on a throw-away overlay of it, so each run starts clean. Downloaded
# packages are kept in a cache beside it. The last line is "N passed, N failed"; the exit
# status is non-zero when a case fails or the run could not happen.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT="$TOP/build/journey"
BUILD_ROOT="${VESK_ROOT:-/var/cache/vesk/testing-root}"
BASE="${VESK_JOURNEY_ROOT:-$(dirname "$BUILD_ROOT")/journey-base}"
COUNTS="$OUT/test-counts"
# What the journey needs besides the package: the desktop and its tools.
TOOLS=(xvfb xauth xdotool pulseaudio pulseaudio-utils libasound2-plugins imagemagick fonts-dejavu-core)

say() { printf 'journey: %s\n' "$*" >&2; }
# Reports a run that could not happen as one failed case.
die() {
  say "$*"
  mkdir -p "$OUT"
  echo "0 1" >"$COUNTS"
  [ "${JOURNEY_NO_SUMMARY:-0}" = 1 ] || echo "0 passed, 1 failed"
  exit 1
}

[ "$(id -u)" = 0 ] || die "needs root (it makes and enters a Debian root)"

# The Debian mirror the host itself uses.
. "$TOP/tools/host-mirror.sh"

# Runs a command in a root (the first argument) in a private mount namespace, with /proc,
# /dev, /sys, the work tree's parent at its own path and the package cache mounted.
in_chroot() {
  local root=$1; shift
  local parent; parent=$(dirname "$TOP")
  unshare --mount --propagation private -- /bin/bash -c '
set -e
R=$1; parent=$2; cache=$3; shift 3
mount -t proc proc "$R/proc"
mount --rbind /dev "$R/dev"
mount --rbind /sys "$R/sys"
mkdir -p "$R$parent" "$cache" "$R/var/cache/apt/archives"
mount --bind "$parent" "$R$parent"
mount --bind "$cache" "$R/var/cache/apt/archives"
cp /etc/resolv.conf "$R/etc/resolv.conf" 2>/dev/null || true
exec chroot "$R" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
' journey-root "$root" "$parent" "$BASE.apt-cache" "$@"
}

tools_hash() { printf '%s\n' "${TOOLS[@]}" | sha256sum | cut -c1-16; }

# The clean base: a minimal Debian testing system and the test tools, nothing of the program.
ensure_base() {
  if [ -f "$BASE/.vesk-journey" ] && [ "$(cat "$BASE/.vesk-journey")" = "$(tools_hash)" ]; then
    return 0
  fi
  command -v debootstrap >/dev/null || {
    say "installing debootstrap on the host"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  }
  local mirror; mirror=$(host_mirror)
  local tmp="$BASE.new"
  say "creating the clean Debian testing root in $BASE (first time only)"
  rm -rf "$tmp"
  mkdir -p "$(dirname "$BASE")"
  debootstrap --variant=minbase --include=ca-certificates testing "$tmp" "$mirror" >"$tmp.log" 2>&1 ||
    { tail -n 20 "$tmp.log" >&2; die "debootstrap failed (log: $tmp.log)"; }
  echo 'Acquire::Check-Valid-Until "false";' >"$tmp/etc/apt/apt.conf.d/99vesk-no-valid-until"
  echo 'APT::Install-Recommends "false";' >"$tmp/etc/apt/apt.conf.d/99vesk-no-recommends"
  echo "deb $mirror testing main" >"$tmp/etc/apt/sources.list"
  in_chroot "$tmp" /bin/bash -c "apt-get update -qq && apt-get install -y -qq ${TOOLS[*]}" >"$tmp.log" 2>&1 ||
    { tail -n 30 "$tmp.log" >&2; die "installing the test tools failed (log: $tmp.log)"; }
  tools_hash >"$tmp/.vesk-journey"
  rm -rf "$BASE"
  mv "$tmp" "$BASE"
  rm -f "$tmp.log"
}

# The package and the driver, built in the build environment.
build_package() {
  say "building the package and the journey driver"
  rm -rf "$OUT/package"
  "$TOP/dev" build >&2 || die "the build failed"
  "$TOP/dev" shell /bin/bash -c "cd '$TOP/build' && cpack -G DEB -B '$OUT/package' >/dev/null" ||
    die "cpack failed"
  DEB=$(ls "$OUT"/package/vesk_*.deb 2>/dev/null | head -n1)
  [ -n "$DEB" ] || die "cpack made no package"
  DRIVER="$TOP/build/tests/journey/journey_tests"
  [ -x "$DRIVER" ] || die "no journey driver at $DRIVER"
}

run_journey() {
  local run="$OUT/root"
  # A fresh overlay of the clean base for this run; removed afterwards.
  rm -rf "$run"
  mkdir -p "$run/upper" "$run/work" "$run/merged" "$BASE.apt-cache"
  local artifacts="$TOP/build/test-artifacts"
  mkdir -p "$artifacts"
  local report="$OUT/journey-report.xml"
  rm -f "$report"
  say "installing $(basename "$DEB") into a clean root and running the journey"
  local rc=0
  unshare --mount --propagation private -- /bin/bash -c '
set -e
base=$1; run=$2; shift 2
mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$run/merged"
"$@"
' journey-overlay "$BASE" "$run" \
    "$TOP/tools/journey.sh" __inside "$run/merged" "$DEB" "$DRIVER" "$report" "$artifacts" || rc=1
  rm -rf "$run"
  [ -f "$report" ] || die "the journey driver did not run"
  # The driver's report: <testsuites tests="N" failures="N" disabled="N" errors="N" ...>.
  local head t f e
  head=$(grep -o '<testsuites [^>]*' "$report" | head -n1)
  t=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$head")
  f=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$head")
  e=$(sed -n 's/.* errors="\([0-9]*\)".*/\1/p' <<<"$head")
  [ -n "$t" ] && [ -n "$f" ] && [ -n "$e" ] || die "cannot read the driver's report"
  echo "$((t - f - e)) $((f + e))" >"$COUNTS"
  return $rc
}

# Inside the overlay's mount namespace: install the package with apt, check that the driver
# finds every library it needs there, run it.
inside() {
  local root=$1 deb=$2 driver=$3 report=$4 artifacts=$5
  in_chroot "$root" /bin/bash -c "apt-get install -y -qq '$deb' >/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log; exit 1; }" ||
    { say "apt could not install the package"; return 1; }
  local missing
  missing=$(in_chroot "$root" /usr/bin/ldd "$driver" | grep 'not found' || true)
  [ -z "$missing" ] || { say "the clean root lacks libraries of the driver:"; echo "$missing" >&2; return 1; }
  in_chroot "$root" /usr/bin/env VESK_TEST_ARTIFACTS="$artifacts" NO_AT_BRIDGE=1 \
    "$driver" --gtest_output="xml:$report"
}

main() {
  case "${1:-}" in
    __inside) shift; inside "$@"; return ;;
    __base) ensure_base; return ;;
  esac
  mkdir -p "$OUT"
  rm -f "$COUNTS"
  local started=$SECONDS rc=0
  ensure_base
  build_package
  run_journey || rc=1
  say "journey took $((SECONDS - started)) s"
  read -r passed failed <"$COUNTS"
  [ "$failed" -gt 0 ] && rc=1
  [ "${JOURNEY_NO_SUMMARY:-0}" = 1 ] || echo "$passed passed, $failed failed"
  return $rc
}

main "$@"
