# Sourced by the scripts that run on the host: installs the Debian packages named in its
# arguments that the host lacks (as root, once). The caller defines `say` and `die`.
ensure_host_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || die "need ${missing[*]} on the host (run as root, or install them)"
  say "installing ${missing[*]} on the host (first run only)"
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
