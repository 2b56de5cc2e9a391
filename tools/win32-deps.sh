#!/usr/bin/env bash
# Cross-builds ggml, whisper.cpp and llama.cpp (and, as a unit of its own, PortAudio) for
# 64-bit Windows with Debian's mingw-w64, as static libraries plus headers, from Debian's own
# source packages of exactly the versions the Linux build uses (those installed in the build
# root that ./dev makes). Runs on the host, which must be Debian/Ubuntu with apt; installs the
# toolchain on the first run (as root). Builds once and keeps the result outside the work
# tree; a change of those versions, of this script or of tools/mingw-w64.cmake builds again.
#
#   tools/win32-deps.sh            build when needed; print the versions, the link flags and,
#                                  as the last line, the prefix
#   tools/win32-deps.sh --prefix   print only the prefix (building first when it is not cached)
#   tools/win32-deps.sh --portaudio [--prefix]
#                                  the same for PortAudio alone (Debian's portaudio19, the
#                                  version of the Linux build's portaudio19-dev), a unit of its
#                                  own (in portaudio/ of the cache root, with a lock of its
#                                  own): it neither needs nor waits for the speech libraries
#
# The prefix holds include/ and lib/ (*.a, also as lib*.a, lib/cmake and lib/pkgconfig). A
# program links, in this order:
#   -static -lwhisper -lllama -lggml -lggml-cpu -lggml-base
# ggml itself needs no Windows library beyond those that mingw-w64 links by default.
# PortAudio's prefix (lib/libportaudio.a, with the WMME and WASAPI host APIs; its CMake package
# names the target portaudio_static): -static -lportaudio -lwinmm -lole32 -luuid
#
# Environment: VESK_ROOT (the build root, as for ./dev), VESK_WIN32_DEPS (the cache root,
# default /var/cache/vesk/win32-deps), VESK_JOBS (parallel jobs, default: all cores).
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF="$TOP/tools/win32-deps.sh"
TOOLCHAIN="$TOP/tools/mingw-w64.cmake"
ROOT_DIR="${VESK_ROOT:-/var/cache/vesk/testing-root}"
CACHE="${VESK_WIN32_DEPS:-/var/cache/vesk/win32-deps}"
JOBS="${VESK_JOBS:-$(nproc)}"
TRIPLE=x86_64-w64-mingw32
LINK_LIBS="-lwhisper -lllama -lggml -lggml-cpu -lggml-base"
PA_LINK_LIBS="-lportaudio -lwinmm -lole32 -luuid"
HOST_PACKAGES=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix cmake ninja-build dpkg-dev xz-utils)

say() { printf 'win32-deps: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# The Debian mirror the host itself uses.
. "$TOP/tools/host-mirror.sh"

. "$TOP/tools/host-packages.sh"

# "ggml VERSION", "llama.cpp VERSION", "whisper.cpp VERSION": the source packages of the Linux
# build's libggml-dev, libllama-dev and libwhisper-dev. From the build root when there is one,
# else from the host when it has the packages itself (./dev then builds natively).
SRC_GGML="" SRC_WHISPER="" SRC_LLAMA=""
# Prints "SOURCE VERSION" for each of the binary packages named, from the build root when there
# is one, else from the host when it has them all (what = the words of the failure).
source_versions() { # what package...
  local what=$1 admindir=""
  shift
  if [ -f "$ROOT_DIR/.vesk-packages" ]; then
    admindir="$ROOT_DIR/var/lib/dpkg"
  elif dpkg-query -W "$@" >/dev/null 2>&1; then
    admindir=/var/lib/dpkg
  else
    die "no build root at $ROOT_DIR and no $what packages on the host: run ./dev shell true first"
  fi
  # shellcheck disable=SC2016 # dpkg-query's own ${field} syntax
  local query=(dpkg-query --admindir="$admindir" -W -f='${source:Package} ${source:Version}\n' "$@")
  # ./dev holds this lock while it (re)creates the root: read the versions of a finished root.
  local lock
  lock="$(dirname "$ROOT_DIR")/.vesk-root.lock"
  if [ "$admindir" != /var/lib/dpkg ] && [ -w "$(dirname "$ROOT_DIR")" ]; then
    flock -s "$lock" "${query[@]}"
  else
    "${query[@]}"
  fi
}

read_versions() {
  local out
  out=$(source_versions ggml/whisper/llama libggml-dev libwhisper-dev libllama-dev) ||
    die "could not read the versions of ggml, whisper.cpp and llama.cpp"
  local name version
  while read -r name version; do
    case "$name" in
      ggml) SRC_GGML=$version ;;
      whisper.cpp) SRC_WHISPER=$version ;;
      llama.cpp) SRC_LLAMA=$version ;;
    esac
  done <<<"$out"
  if [ -z "$SRC_GGML" ] || [ -z "$SRC_WHISPER" ] || [ -z "$SRC_LLAMA" ]; then
    die "could not read the versions of ggml, whisper.cpp and llama.cpp (got: ${out//$'\n'/, })"
  fi
}

versions_text() {
  printf 'ggml %s\nwhisper.cpp %s\nllama.cpp %s\n' "$SRC_GGML" "$SRC_WHISPER" "$SRC_LLAMA"
}

cache_key() {
  { versions_text; sha256sum <"$SELF"; sha256sum <"$TOOLCHAIN"; } | sha256sum | cut -c1-16
}

# Downloads and unpacks the three source packages into $1 (ggml/, whisper.cpp/, llama.cpp/),
# with Debian's patches applied. apt has a sources list and state of its own here, so neither
# the host's nor the root's apt configuration changes; the archive's signature is checked as
# usual (and through it the checksums of every file).
APT_OPTS=()
# Makes apt's own sources list and state in $1/apt, reads the mirror's source index and makes
# the download folder $1/download.
source_index() {
  local dir=$1 apt_dir="$1/apt" dl="$1/download"
  local mirror; mirror=$(host_mirror)
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dl"
  printf 'deb-src %s testing main\n' "$mirror" >"$apt_dir/sources.list"
  APT_OPTS=(
    -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
    # The same as the build root: the mirror may be a snapshot older than the Release file's
    # validity.
    -o Acquire::Check-Valid-Until=false -o Acquire::Languages=none)
  apt-get "${APT_OPTS[@]}" update >"$dir/apt.log" 2>&1 ||
    { tail -n 20 "$dir/apt.log" >&2; die "apt-get update of the source index failed"; }
  # apt downloads as its unprivileged user where that user may write.
  if id _apt >/dev/null 2>&1; then chown _apt "$dl"; fi
}

fetch_sources() {
  local dir=$1 dl="$1/download"
  source_index "$dir"
  if ! (cd "$dl" && apt-get "${APT_OPTS[@]}" source --download-only --only-source \
    "ggml=$SRC_GGML" "whisper.cpp=$SRC_WHISPER" "llama.cpp=$SRC_LLAMA") >>"$dir/apt.log" 2>&1; then
    grep -E '^(E|W):' "$dir/apt.log" >&2 || tail -n 20 "$dir/apt.log" >&2
    die "the mirror did not serve the source packages ggml $SRC_GGML, whisper.cpp $SRC_WHISPER, llama.cpp $SRC_LLAMA"
  fi
  local pkg version
  for pkg in ggml whisper.cpp llama.cpp; do
    case $pkg in ggml) version=$SRC_GGML ;; whisper.cpp) version=$SRC_WHISPER ;; llama.cpp) version=$SRC_LLAMA ;; esac
    # File names carry the version without its epoch.
    dpkg-source -x "$dl/${pkg}_${version#*:}.dsc" "$dir/$pkg" >>"$dir/apt.log" 2>&1 ||
      { tail -n 20 "$dir/apt.log" >&2; die "unpacking $pkg $version failed"; }
  done
}

# Debian 12's mingw-w64 headers (version 10) declare SetThreadInformation but not the thread
# power throttling structure (Windows 8 and later) that ggml's CPU backend passes to it, to keep
# Windows 11 from parking its threads on efficiency cores. When the headers lack it, a
# wrapper of <winbase.h>, first on the include path of the three builds only, adds the
# declaration as the Windows SDK has it; nothing else changes.
COMPAT_FLAGS=""
write_compat_headers() {
  local dir=$1
  if printf '#include <windows.h>\nTHREAD_POWER_THROTTLING_STATE s;\n' |
    "$TRIPLE-gcc-posix" -D_WIN32_WINNT=0x0A00 -x c -fsyntax-only - 2>/dev/null; then
    return 0
  fi
  mkdir -p "$dir"
  cat >"$dir/winbase.h" <<'EOF'
#include_next <winbase.h>
#ifndef THREAD_POWER_THROTTLING_CURRENT_VERSION
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
#define THREAD_POWER_THROTTLING_VALID_FLAGS THREAD_POWER_THROTTLING_EXECUTION_SPEED
typedef struct _THREAD_POWER_THROTTLING_STATE {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
} THREAD_POWER_THROTTLING_STATE;
#endif
EOF
  COMPAT_FLAGS="-I$dir"
}

# Configures, builds and installs one CMake project into $PREFIX, and says how long it took.
build_one() { # name source-dir build-dir [cmake options...]
  local name=$1 src=$2 bld=$3
  shift 3
  local log="$bld.log" start=$SECONDS
  say "building $name"
  # CFLAGS/CXXFLAGS are set here, never taken from the caller: the toolchain file's flags are
  # added to them, and a host -march must not leak into a Windows build.
  if ! env CFLAGS="$COMPAT_FLAGS" CXXFLAGS="$COMPAT_FLAGS" LDFLAGS="" \
    cmake -G Ninja -S "$src" -B "$bld" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "configuring $name failed (log: $log)"
  fi
  cmake --build "$bld" -j "$JOBS" >>"$log" 2>&1 || { grep -m 20 -E 'error|Error' "$log" >&2 || tail -n 30 "$log" >&2; die "building $name failed (log: $log)"; }
  cmake --install "$bld" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; die "installing $name failed (log: $log)"; }
  local took=$((SECONDS - start))
  say "$name built in ${took} s"
  printf '%s %s s\n' "$name" "$took" >>"$KEY_DIR/build-times"
}

build_all() {
  local work="$KEY_DIR/work"
  mkdir -p "$work"
  fetch_sources "$work/src"
  write_compat_headers "$work/compat"
  local src="$work/src"

  # ggml first, alone: whisper.cpp and llama.cpp are built against it.
  # The CPU backend: Debian's Linux ggml builds one backend per x86-64 level and loads the best
  # one for the CPU at run time, which needs shared libraries. A static build has one, so it is
  # the "haswell" level (SSE4.2, AVX, F16C, FMA, AVX2, BMI2; no AVX-512): what nearly every
  # 64-bit Windows PC of the last ten years runs, and the same kernels as the Linux build on such
  # a CPU. AVX-512 (the Linux build's choice on newer CPUs) sums in a different order, so results
  # may differ from those in the last digits. No OpenMP: ggml's own thread pool, so the program
  # needs no libgomp. No llamafile kernels, as in Debian's build.
  build_one ggml "$src/ggml" "$work/build-ggml" \
    -DGGML_NATIVE=OFF -DGGML_CPU=ON -DGGML_BACKEND_DL=OFF \
    -DGGML_SSE42=ON -DGGML_AVX=ON -DGGML_F16C=ON -DGGML_FMA=ON -DGGML_AVX2=ON -DGGML_BMI2=ON \
    -DGGML_AVX_VNNI=OFF -DGGML_AVX512=OFF \
    -DGGML_OPENMP=OFF -DGGML_LLAMAFILE=OFF -DGGML_BLAS=OFF -DGGML_VULKAN=OFF -DGGML_RPC=OFF \
    -DGGML_CCACHE=OFF -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF

  local ggml_dir="$PREFIX/lib/cmake/ggml"
  [ -f "$ggml_dir/ggml-config.cmake" ] || die "ggml installed no CMake package in $ggml_dir"

  build_one whisper.cpp "$src/whisper.cpp" "$work/build-whisper" \
    -DWHISPER_USE_SYSTEM_GGML=ON -Dggml_DIR="$ggml_dir" \
    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF \
    -DWHISPER_CURL=OFF -DWHISPER_SDL2=OFF -DWHISPER_FFMPEG=OFF

  # GGML_WIN_VER: llama.cpp's own value of _WIN32_WINNT for MinGW, which a system ggml does
  # not set; Windows 10, as ggml.h assumes.
  build_one llama.cpp "$src/llama.cpp" "$work/build-llama" \
    -DLLAMA_USE_SYSTEM_GGML=ON -Dggml_DIR="$ggml_dir" -DGGML_WIN_VER=0x0A00 \
    -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_TOOLS=OFF \
    -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_TOOLS_INSTALL=OFF \
    -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_LLGUIDANCE=OFF

  # The projects drop the lib prefix on Windows (ggml.a); the linker's -lggml looks for libggml.a.
  local a base
  for a in "$PREFIX"/lib/*.a; do
    base=$(basename "$a")
    case "$base" in lib*) ;; *) [ -e "$PREFIX/lib/lib$base" ] || ln -s "$base" "$PREFIX/lib/lib$base" ;; esac
  done
  local lib
  for lib in whisper llama ggml ggml-cpu ggml-base; do
    [ -e "$PREFIX/lib/lib$lib.a" ] || die "the build installed no $lib library"
  done
  # Only libraries and headers are kept (llama.cpp installs a conversion script into bin/).
  rm -rf "${PREFIX:?}/bin" "$work"
}

# ---- PortAudio ----------------------------------------------------------------------------

SRC_PORTAUDIO=""
read_portaudio_version() {
  local out name version
  out=$(source_versions PortAudio portaudio19-dev) || die "could not read the version of portaudio19-dev"
  read -r name version <<<"$out"
  if [ "$name" != portaudio19 ] || [ -z "$version" ]; then
    die "could not read the version of portaudio19-dev (got: $out)"
  fi
  SRC_PORTAUDIO=$version
}

portaudio_key() {
  { printf 'portaudio19 %s\n' "$SRC_PORTAUDIO"; sha256sum <"$SELF"; sha256sum <"$TOOLCHAIN"; } |
    sha256sum | cut -c1-16
}

# The upstream source as Debian's orig tarball holds it, unpacked into $1/portaudio. Debian's
# patches are not applied: the mirror does not serve this version's debian tarball at present
# (it answers 404), and of the patches the package's changelog names only the Audacity mixer
# extension, an addition to the API that VESK does not call. apt checks the .dsc and the orig
# tarball against the signed source index as it downloads them; the tarball is checked again
# against the .dsc before it is unpacked.
fetch_portaudio() {
  local dir=$1 dl="$1/download" upstream=${SRC_PORTAUDIO#*:}
  upstream=${upstream%-*}
  source_index "$dir"
  # The whole source package is asked for; only the .dsc and the orig tarball are needed.
  (cd "$dl" && apt-get "${APT_OPTS[@]}" source --download-only --only-source \
    "portaudio19=$SRC_PORTAUDIO") >>"$dir/apt.log" 2>&1 || true
  local dsc="$dl/portaudio19_${SRC_PORTAUDIO#*:}.dsc" orig="portaudio19_${upstream}.orig.tar.gz"
  if [ ! -f "$dsc" ] || [ ! -f "$dl/$orig" ]; then
    grep -E '^(E|W):' "$dir/apt.log" >&2 || tail -n 20 "$dir/apt.log" >&2
    die "the mirror did not serve the source package portaudio19 $SRC_PORTAUDIO"
  fi
  local want
  want=$(awk -v f="$orig" '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on && $3 == f {print $1}' "$dsc")
  [ -n "$want" ] || die "$(basename "$dsc") lists no SHA-256 for $orig"
  (cd "$dl" && printf '%s  %s\n' "$want" "$orig" | sha256sum --check --status) ||
    die "$orig does not match its SHA-256 in $(basename "$dsc")"
  mkdir -p "$dir/portaudio"
  tar -xzf "$dl/$orig" -C "$dir/portaudio" --strip-components=1 ||
    die "unpacking $orig failed"
}

# A static library with the two host APIs that every Windows since Vista has: MME (waveIn,
# PortAudio's first host API, so its default input is the system's default microphone) and
# WASAPI (shared mode). DirectSound, WDM-KS and ASIO are left out.
build_portaudio() {
  local work="$KEY_DIR/work"
  mkdir -p "$work"
  fetch_portaudio "$work"
  # CMAKE_POLICY_VERSION_MINIMUM: the project asks for CMake 2.8, which CMake 4 refuses.
  build_one PortAudio "$work/portaudio" "$work/build-portaudio" \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
    -DPA_BUILD_STATIC=ON -DPA_BUILD_SHARED=OFF \
    -DPA_USE_WMME=ON -DPA_USE_WASAPI=ON \
    -DPA_USE_DS=OFF -DPA_USE_WDMKS=OFF -DPA_USE_WDMKS_DEVICE_INFO=OFF -DPA_USE_ASIO=OFF
  if [ ! -f "$PREFIX/lib/libportaudio.a" ] || [ ! -f "$PREFIX/include/portaudio.h" ]; then
    die "the PortAudio build installed no libportaudio.a or no portaudio.h"
  fi
  rm -rf "${PREFIX:?}/bin" "$PREFIX/share" "$work"
}

portaudio_main() {
  local mode=$1
  read_portaudio_version
  local cache="$CACHE/portaudio"
  KEY=$(portaudio_key)
  KEY_DIR="$cache/$KEY"
  PREFIX="$KEY_DIR/prefix"

  mkdir -p "$cache" 2>/dev/null || die "cannot create $cache (run as root, or set VESK_WIN32_DEPS)"
  # A lock of its own: a build of the speech libraries does not hold this one up.
  exec 8>"$cache/.lock"
  flock 8
  if [ ! -f "$KEY_DIR/stamp" ]; then
    ensure_host_packages "${HOST_PACKAGES[@]}"
    command -v "$TRIPLE-gcc-posix" >/dev/null || die "no $TRIPLE-gcc-posix on the host"
    say "cross-building PortAudio $SRC_PORTAUDIO for Windows"
    rm -rf "$KEY_DIR"
    mkdir -p "$KEY_DIR"
    build_portaudio
    printf 'portaudio19 %s\n' "$SRC_PORTAUDIO" >"$KEY_DIR/versions"
    date -u +%FT%TZ >"$KEY_DIR/stamp"
    local d
    for d in "$cache"/*/; do
      d=${d%/}
      [ "$d" = "$KEY_DIR" ] && continue
      [[ "$(basename "$d")" =~ ^[0-9a-f]{16}$ ]] && rm -rf "$d"
    done
  fi
  flock -u 8

  if [ "$mode" = summary ]; then
    cat "$KEY_DIR/versions"
    [ -f "$KEY_DIR/build-times" ] && sed 's/^/built in: /' "$KEY_DIR/build-times"
    printf 'link: -static -L%s/lib %s\n' "$PREFIX" "$PA_LINK_LIBS"
  fi
  printf '%s\n' "$PREFIX"
}

main() {
  local mode=summary unit=speech arg
  for arg in "$@"; do
    case "$arg" in
      --prefix) mode=prefix ;;
      --portaudio) unit=portaudio ;;
      -h | --help) sed -n '2,/^set -euo/p' "$SELF" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
      *) die "unknown argument: $arg (see --help)" ;;
    esac
  done
  if [ "$unit" = portaudio ]; then
    portaudio_main "$mode"
    return
  fi

  read_versions
  KEY=$(cache_key)
  KEY_DIR="$CACHE/$KEY"
  PREFIX="$KEY_DIR/prefix"

  mkdir -p "$CACHE" 2>/dev/null || die "cannot create $CACHE (run as root, or set VESK_WIN32_DEPS)"
  exec 9>"$CACHE/.lock"
  flock 9
  if [ ! -f "$KEY_DIR/stamp" ]; then
    ensure_host_packages "${HOST_PACKAGES[@]}"
    command -v "$TRIPLE-g++-posix" >/dev/null || die "no $TRIPLE-g++-posix on the host"
    say "cross-building for Windows: $(versions_text | paste -sd, | sed 's/,/, /g')"
    rm -rf "$KEY_DIR"
    mkdir -p "$KEY_DIR"
    local start=$SECONDS
    build_all
    say "all built in $((SECONDS - start)) s, in $PREFIX"
    versions_text >"$KEY_DIR/versions"
    # Last: a build that was stopped half-way has no stamp and is done again.
    date -u +%FT%TZ >"$KEY_DIR/stamp"
    local d
    for d in "$CACHE"/*/; do
      d=${d%/}
      [ "$d" = "$KEY_DIR" ] && continue
      [[ "$(basename "$d")" =~ ^[0-9a-f]{16}$ ]] && rm -rf "$d"
    done
  fi
  flock -u 9

  if [ "$mode" = summary ]; then
    versions_text
    [ -f "$KEY_DIR/build-times" ] && sed 's/^/built in: /' "$KEY_DIR/build-times"
    printf 'link: -static -L%s/lib %s\n' "$PREFIX" "$LINK_LIBS"
  fi
  printf '%s\n' "$PREFIX"
}

main "$@"
