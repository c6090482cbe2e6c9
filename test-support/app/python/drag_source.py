#!/usr/bin/python3
"""A drag source for the window tests: a small GTK 3 window whose whole area starts an XDND drag
with the left button, as a browser's address bar, a text editor or a file manager would, since
xdotool alone can press and move the pointer but cannot offer data. It offers one text under the targets of a kind:

  text  the text as text/plain and UTF8_STRING (a selected word)
  url   the address as text/uri-list, _NETSCAPE_URL and text/plain (a browser's address bar)
  file  the address as text/uri-list alone (a file manager's file: a file:// address)

Usage: drag_source.py KIND TEXT X Y. The window is placed at X, Y (screen pixels); once it is shown
its X window id is printed on a line of its own. Each time the drop target asks for the data, a
line "sent TARGET" is printed; when a drag ends, "ended". Runs until killed.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

TITLE = "Hollistern test drag source"
SIZE = (160, 80)
TARGETS = {
    "text": ["text/plain", "UTF8_STRING"],
    "url": ["text/uri-list", "_NETSCAPE_URL", "text/plain"],
    "file": ["text/uri-list"],
}


def main():
    kind, text, x, y = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    window = Gtk.Window(title=TITLE)
    window.set_default_size(*SIZE)
    window.set_keep_above(True)
    window.move(x, y)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label=f"drag {kind}"))
    window.add(area)
    entries = [Gtk.TargetEntry.new(name, Gtk.TargetFlags.OTHER_APP, i) for i, name in enumerate(TARGETS[kind])]
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, entries, Gdk.DragAction.COPY | Gdk.DragAction.LINK)

    def on_get(_widget, _context, selection, info, _time):
        target = TARGETS[kind][info]
        if target == "text/uri-list":
            selection.set_uris([text])
        elif target == "_NETSCAPE_URL":
            selection.set(selection.get_target(), 8, f"{text}\n{text}".encode())
        else:
            selection.set_text(text, -1)
        print(f"sent {target}", flush=True)

    area.connect("drag-data-get", on_get)
    area.connect("drag-end", lambda *_: print("ended", flush=True))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()

    def announce():
        print(window.get_window().get_xid(), flush=True)
        return False

    GLib.timeout_add(200, announce)
    Gtk.main()


if __name__ == "__main__":
    main()
