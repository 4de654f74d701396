"""Prints the accessible tree of every application on the session's accessibility bus as JSON:
one object per node with its role, name, screen rectangle, whether it has the focus, the index of
its parent and, for a text field, its length in characters and its first 200 characters. Run by the desktop tests with the system's Python, which has GObject introspection."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def main():
    nodes = []

    def walk(node, parent, depth):
        try:
            role = node.get_role_name()
            name = node.get_name() or ""
            rect = node.get_extents(Atspi.CoordType.SCREEN)
            states = node.get_state_set()
        except Exception:  # a node that went while it was read
            return
        index = len(nodes)
        nodes.append({"role": role, "name": name, "x": rect.x, "y": rect.y, "w": rect.width, "h": rect.height,
                      "focused": states.contains(Atspi.StateType.FOCUSED),
                      "showing": states.contains(Atspi.StateType.SHOWING), "parent": parent, "depth": depth})
        if role == "entry":
            try:
                length = Atspi.Text.get_character_count(node)
                nodes[index].update(length=length, text=Atspi.Text.get_text(node, 0, min(length, 200)))
            except Exception:
                pass
        try:
            count = node.get_child_count()
        except Exception:
            return
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                continue
            if child is not None:
                walk(child, index, depth + 1)

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None:
            walk(app, None, 0)
    json.dump(nodes, sys.stdout)


if __name__ == "__main__":
    main()
