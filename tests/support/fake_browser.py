#!/usr/bin/python3
"""A stand-in for a web browser's window on the tests' X server: a top-level window with the
_MOZILLA_VERSION property that takes commands through _MOZILLA_COMMAND and answers them in
_MOZILLA_RESPONSE, as the browsers' X remote-control protocol has it.

Usage: fake_browser.py MODE LOG
MODE: ok (answers "200"), busy (a "100" first, then "200"), error ("500"), short (an answer of
      two characters), silent (no answer), destroy (the window goes away instead of answering),
      locked (another client's lock is there at first and goes 0.5 s after "ready"),
      locked-forever (that lock stays).
LOG gets one line per event: "command <text>", "lock-at-command <text>", "lock-removed".
Prints "ready <window id>" once the window is there.
"""
import sys
import time

from Xlib import X, Xatom, display


def main():
    mode, log_path = sys.argv[1], sys.argv[2]
    log = open(log_path, "a", buffering=1)
    d = display.Display()
    screen = d.screen()
    w = screen.root.create_window(630, 470, 10, 10, 0, screen.root_depth,
                                  event_mask=X.PropertyChangeMask)
    w.set_wm_name("fake browser")
    atom = {n: d.intern_atom("_MOZILLA_" + n) for n in ("VERSION", "LOCK", "COMMAND", "RESPONSE")}
    w.change_property(atom["VERSION"], Xatom.STRING, 8, b"4.79")
    if mode.startswith("locked"):
        w.change_property(atom["LOCK"], Xatom.STRING, 8, b"pid1@elsewhere")
    w.map()
    d.sync()
    print("ready", w.id, flush=True)
    release_at = time.monotonic() + 0.5 if mode == "locked" else None
    while True:
        if release_at is not None and time.monotonic() >= release_at:
            w.delete_property(atom["LOCK"])
            d.sync()
            release_at = None
        if d.pending_events() == 0:
            time.sleep(0.01)
            continue
        e = d.next_event()
        if e.type != X.PropertyNotify or e.window.id != w.id:
            continue
        if e.atom == atom["LOCK"] and e.state == X.PropertyDelete:
            log.write("lock-removed\n")
            continue
        if e.atom != atom["COMMAND"] or e.state != X.PropertyNewValue:
            continue
        p = w.get_full_property(atom["COMMAND"], Xatom.STRING)
        lock = w.get_full_property(atom["LOCK"], Xatom.STRING)
        log.write("command %s\n" % p.value.decode())
        log.write("lock-at-command %s\n" % (lock.value.decode() if lock else ""))
        w.delete_property(atom["COMMAND"])
        answers = {"ok": [b"200 executed command"], "busy": [b"100 please wait", b"200 executed command"],
                   "error": [b"500 unrecognized command"], "short": [b"20"]}.get(mode, [b"200 executed command"])
        if mode == "silent":
            answers = []
        if mode == "destroy":
            w.destroy()
            d.sync()
            continue
        for a in answers:
            w.change_property(atom["RESPONSE"], Xatom.STRING, 8, a)
            d.sync()
            time.sleep(0.05)


main()
