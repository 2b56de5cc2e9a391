#!/usr/bin/env python3
# A GTK 4 text field on the accessibility bus for the focused-field tests: the window
# "Target gtk4" holds argv[2] with its caret at character argv[3], and writes the field's text
# to argv[1] whenever it changes.
import os
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402

text_file, text, caret = sys.argv[1], sys.argv[2], int(sys.argv[3])


def write(content):
    with open(text_file + ".part", "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(text_file + ".part", text_file)


def on_activate(app):
    win = Gtk.ApplicationWindow(application=app, title="Target gtk4")
    win.set_default_size(520, 240)
    view = Gtk.TextView()
    buffer = view.get_buffer()
    buffer.set_text(text)
    buffer.place_cursor(buffer.get_iter_at_offset(caret))
    write(text)
    buffer.connect("changed", lambda b: write(b.get_text(b.get_start_iter(), b.get_end_iter(), False)))
    win.set_child(view)
    win.present()
    view.grab_focus()


app = Gtk.Application(application_id="org.vesk.FocusTarget")
app.connect("activate", on_activate)
sys.exit(app.run([sys.argv[0]]))
