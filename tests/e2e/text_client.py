#!/usr/bin/env python3
# A real GTK 4 client of a desktop for the end-to-end tests: one window titled "Target" with a
# text field that has the keyboard focus inside it. It writes the field's text to argv[1] on
# every change and "in" or "out" to argv[2] (appended) whenever the window gains or loses the
# desktop's keyboard focus.
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import Gtk  # noqa: E402

text_file, focus_file = sys.argv[1], sys.argv[2]


def write(path, content, mode):
    with open(path, mode, encoding="utf-8") as f:
        f.write(content)


def on_activate(app):
    win = Gtk.ApplicationWindow(application=app, title="Target")
    win.set_default_size(520, 240)
    view = Gtk.TextView()
    buffer = view.get_buffer()
    buffer.connect("changed", lambda b: write(text_file, b.get_text(b.get_start_iter(), b.get_end_iter(), False), "w"))
    win.connect("notify::is-active", lambda w, _p: write(focus_file, "in\n" if w.is_active() else "out\n", "a"))
    win.set_child(view)
    win.present()
    view.grab_focus()


app = Gtk.Application(application_id="org.vesk.TestTarget")
app.connect("activate", on_activate)
sys.exit(app.run([sys.argv[0]]))
