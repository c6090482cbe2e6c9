#!/usr/bin/python3
"""A drag source for tests: a small GTK 3 window at the top left of the screen whose one button
offers, when dragged, the given text under each given target.

Usage: drag_source.py TEXT TARGET...   (for example "https://a.example/" text/uri-list text/plain)
Prints "ready X Y" with the screen point of the button's centre once the window is shown, then
serves drags until it is ended."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    text, targets = sys.argv[1], sys.argv[2:]
    window = Gtk.Window(title="hollistern-drag-source")
    window.set_default_size(160, 80)
    window.move(0, 0)
    button = Gtk.Button(label="drag me")
    window.add(button)
    entries = [Gtk.TargetEntry.new(target, 0, i) for i, target in enumerate(targets)]
    button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, entries, Gdk.DragAction.COPY | Gdk.DragAction.LINK)

    def on_get(_widget, _context, selection, info, _time):
        if targets[info] == "text/uri-list":
            selection.set_uris([text])
        elif targets[info].startswith("text/plain") or targets[info] in ("UTF8_STRING", "STRING", "TEXT"):
            selection.set_text(text, -1)
        else:
            selection.set(selection.get_target(), 8, text.encode())

    button.connect("drag-data-get", on_get)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()

    def report():
        allocation = button.get_allocation()
        origin = button.get_window().get_origin()
        print(f"ready {origin.x + allocation.x + allocation.width // 2} {origin.y + allocation.y + allocation.height // 2}",
              flush=True)
        return False

    GLib.timeout_add(500, report)
    Gtk.main()


if __name__ == "__main__":
    main()
