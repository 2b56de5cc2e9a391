#!/bin/bash
# A real desktop session for the end-to-end tests, headless: its own system bus (the shell
# exits without one), its own session bus (whose activated services, the desktop portal among
# them, inherit this environment), and the desktop itself.
#
#   real_desktop_session.sh gnome DIR          gnome-shell --headless, unsafe mode set by a
#                                              test-only extension (org.gnome.Shell.Eval)
#   real_desktop_session.sh kde DIR X_DISPLAY  KWin on a private X server (X_DISPLAY, input
#                                              through xdotool reaches KWin's seat), XWayland
#
# The caller gives the environment: HOME, XDG_RUNTIME_DIR (0700), XDG_CONFIG_HOME,
# XDG_DATA_HOME, XDG_DATA_DIRS (with the installed program's share folder, so that the portal
# finds its desktop entry), PATH (with its bin folder), XDG_CURRENT_DESKTOP, WAYLAND_DISPLAY,
# DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus, DBUS_SYSTEM_BUS_ADDRESS=unix:path=DIR/system_bus.
# The caller runs it in a process group of its own and ends the group.
set -euo pipefail
kind=$1 dir=$2
mkdir -p "$dir"

cat >"$dir/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_type="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/system.conf" --nofork --nopidfile &
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile &
for _ in $(seq 100); do
  [ -S "$dir/system_bus" ] && [ -S "$XDG_RUNTIME_DIR/bus" ] && break
  sleep 0.05
done

case "$kind" in
  gnome)
    # The test's extension: unsafe mode, for org.gnome.Shell.Eval and its virtual input.
    ext="$XDG_DATA_HOME/gnome-shell/extensions/vesk-test@vesk.example"
    mkdir -p "$ext" "$XDG_CONFIG_HOME/glib-2.0/settings"
    cat >"$ext/metadata.json" <<'JSON'
{"uuid": "vesk-test@vesk.example", "name": "VESK test", "description": "Unsafe mode for VESK's tests", "shell-version": ["50"]}
JSON
    cat >"$ext/extension.js" <<'JS'
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
export default class VeskTest extends Extension {
  enable() { global.context.unsafe_mode = true; }
  disable() {}
}
JS
    # GSETTINGS_BACKEND=keyfile: the settings are this file, written before anything reads it.
    cat >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" <<'KEYS'
[org/gnome/shell]
enabled-extensions=['vesk-test@vesk.example']
disable-extension-version-validation=true
welcome-dialog-last-shown-version='999'
[org/gnome/desktop/interface]
enable-hot-corners=false
[org/gnome/desktop/notifications]
show-banners=false
KEYS
    exec gnome-shell --wayland --headless --virtual-monitor 1280x800
    ;;
  kde)
    x_display=$3
    exec kwin_wayland --x11-display "$x_display" --width 1280 --height 800 --xwayland \
      --socket "$WAYLAND_DISPLAY"
    ;;
esac
echo "unknown desktop $kind" >&2
exit 2
