#!/usr/bin/python3
# Reads a menu the way a desktop panel does, with libdbusmenu-glib's own
# client (the library the panels use), over the session bus the
# environment names: prints one line per top entry as
# "ENTRY id|type|label|enabled|visible", then, when asked, sends a "clicked"
# event to one entry as a panel does on a click.
# usage: dbusmenu_read.py SERVICE PATH [CLICK_ID]
import sys

import gi

gi.require_version("Dbusmenu", "0.4")
from gi.repository import Dbusmenu, GLib  # noqa: E402

service, path = sys.argv[1], sys.argv[2]
click = int(sys.argv[3]) if len(sys.argv) > 3 else None
loop = GLib.MainLoop()
client = Dbusmenu.Client.new(service, path)
result = {"done": False}


def dump():
    root = client.get_root()
    kids = root.get_children() if root else []
    if not kids:
        return False
    for k in kids:
        print("ENTRY %d|%s|%s|%d|%d" % (
            k.get_id(), k.property_get("type") or "", k.property_get("label") or "",
            1 if k.property_get_bool("enabled") else 0, 1 if k.property_get_bool("visible") else 0))
        if click is not None and k.get_id() == click:
            k.handle_event("clicked", GLib.Variant("i", 0), 0)
    sys.stdout.flush()
    result["done"] = True
    # With a click, the loop ends once the menu has answered it.
    if click is None:
        loop.quit()
    return True


def on_event_result(*_):
    loop.quit()


def on_layout(*_):
    if not result["done"]:
        dump()


client.connect("layout-updated", on_layout)
client.connect("root-changed", on_layout)
client.connect("event-result", on_event_result)
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
sys.exit(0 if result["done"] else 1)
