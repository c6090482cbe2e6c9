#!/usr/bin/python3
"""A stand-in StatusNotifierWatcher for tests, on the session bus (python3-gi): it takes the name
org.kde.StatusNotifierWatcher, accepts item registrations, reads a registered item's menu over
com.canonical.dbusmenu and fires its items as a tray host would.

Talks line by line: writes "ready" once it owns the name and "item SERVICE PATH" for every item that
registers; reads commands on standard input:
  labels           -> one JSON line: [[id, label], ...] of the menu's top-level items, in order
  click LABEL      -> sends Event(id, "clicked", 0, 0) for the item with that label; writes "clicked"
  activate-middle  -> calls SecondaryActivate(0, 0) on the item (a middle click); writes "activated"
Errors are written as "error TEXT".
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (service, path)
        self.loop = GLib.MainLoop()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self.on_call, self.on_get, None)
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: say("ready"), lambda *a: say("error lost the name"))

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (name,) = params.unpack()
            # Items register by object path (their bus name is the sender) or by bus name.
            service, item_path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
            self.items.append((service, item_path))
            say(f"item {service} {item_path}")
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service + item_path,)))
        invocation.return_value(None)

    def on_get(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s + p for s, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def call(self, service, path, interface, method, params, reply_type=None):
        return self.bus.call_sync(service, path, interface, method, params,
                                  GLib.VariantType.new(reply_type) if reply_type else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def menu_items(self):
        service, path = self.items[-1]
        (menu_path,) = self.call(service, path, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()
        _, layout = self.call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              GLib.Variant("(iias)", (0, 1, ["label"])), "(u(ia{sv}av))").unpack()
        items = []
        for child in layout[2]:
            item_id, props, _ = child
            items.append([item_id, props.get("label", "")])
        return service, menu_path, items

    def command(self, line):
        try:
            if not self.items:
                return "error no item registered"
            if line == "labels":
                return json.dumps([label for _, label in self.menu_items()[2]])
            if line.startswith("click "):
                label = line[len("click "):]
                service, menu_path, items = self.menu_items()
                ids = [i for i, l in items if l == label]
                if not ids:
                    return f"error no item {label}"
                self.call(service, menu_path, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))
                return "clicked"
            if line == "activate-middle":
                service, path = self.items[-1]
                self.call(service, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                          GLib.Variant("(ii)", (0, 0)))
                return "activated"
            return f"error unknown command {line}"
        except GLib.Error as e:
            return f"error {e.message}"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    watcher = Watcher()

    def read_commands():
        for line in sys.stdin:
            line = line.rstrip("\n")
            done = threading.Event()
            answer = []

            def run():
                answer.append(watcher.command(line))
                done.set()
                return False

            GLib.idle_add(run)
            done.wait()
            say(answer[0])
        GLib.idle_add(watcher.loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    watcher.loop.run()


if __name__ == "__main__":
    main()
