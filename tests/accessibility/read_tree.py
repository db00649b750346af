#!/usr/bin/python3
"""read_tree.py PID [SECONDS]

Prints what a screen reader finds through AT-SPI in the application whose process id is PID:
one JSON object a line for each node of its tree, in tree order, with its depth, role name,
name, description, state names and, where it has one, its text. Waits up to SECONDS (default 20) for the application to
appear on the accessibility bus. Exit code 2 when it does not.
"""
import json
import sys
import time

import pyatspi


def find_app(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        time.sleep(0.2)
    return None


def walk(node, depth, out):
    # Bounded, in case a broken tree loops.
    if node is None or depth > 60 or len(out) > 5000:
        return
    states = node.getState().getStates()
    try:
        text = node.queryText()
        content = text.getText(0, text.characterCount)
    except (NotImplementedError, Exception):
        content = None
    out.append({
        "depth": depth,
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": sorted(pyatspi.stateToString(s) for s in states),
        "text": content,
    })
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), depth + 1, out)


def main():
    pid = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    app = find_app(pid, seconds)
    if app is None:
        print("no application with process id %d on the accessibility bus" % pid,
              file=sys.stderr)
        return 2
    out = []
    walk(app, 0, out)
    for node in out:
        print(json.dumps(node, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
