#!/usr/bin/python3
"""X11 clients the selection toolbar's tests read from, on python3-xlib.

  selection_owner.py own TEXT [--name NAME] [--mute] [--drop-after MS]
      owns PRIMARY with TEXT in a window of its own (named NAME when given,
      with _NET_WM_PID); a mute owner never answers a conversion; with
      --drop-after it gives PRIMARY up after MS milliseconds.
  selection_owner.py copier TEXT
      a focused window that takes CLIPBOARD with TEXT when it gets Ctrl+C,
      as a chat client does for its own selection.
  selection_owner.py window NAME
      a mapped window covering the screen's top-left quarter.
  selection_owner.py grab KEYSYM [--control] [--shift]
      grabs the key with those modifiers on the root window first, as
      another program's global shortcut.

Each prints "ready" once it is set up, then serves until it is killed.
"""

import os
import sys
import time

from Xlib import X, Xatom, XK, display
from Xlib.protocol import event


def make_window(d, name=None, mapped=False, size=(1, 1)):
    screen = d.screen()
    window = screen.root.create_window(
        0, 0, size[0], size[1], 0, screen.root_depth,
        event_mask=X.PropertyChangeMask | X.KeyPressMask | X.StructureNotifyMask)
    window.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
    if name:
        window.change_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"), 8,
                               name.encode())
        window.set_wm_name(name.encode("latin-1", "replace"))
    if mapped:
        window.map()
    return window


def serve(d, window, selection, text, mute=False):
    """Answers one SelectionRequest (TARGETS, UTF8_STRING, STRING)."""
    targets = d.intern_atom("TARGETS")
    utf8 = d.intern_atom("UTF8_STRING")

    def answer(request):
        if mute:
            return
        prop = request.property or request.target
        if request.target == targets:
            request.requestor.change_property(prop, Xatom.ATOM, 32, [targets, utf8, Xatom.STRING])
        elif request.target in (utf8, Xatom.STRING):
            data = text.encode() if request.target == utf8 else text.encode("latin-1", "replace")
            request.requestor.change_property(prop, request.target, 8, data)
        else:
            prop = X.NONE
        notice = event.SelectionNotify(time=request.time, requestor=request.requestor,
                                       selection=request.selection, target=request.target,
                                       property=prop)
        request.requestor.send_event(notice)
        d.flush()

    return answer


def main():
    mode, text = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    d = display.Display()
    if mode == "window":
        window = make_window(d, name=text, mapped=True, size=(640, 400))
        d.sync()
        print("ready", flush=True)
        while True:
            d.next_event()

    if mode == "grab":
        mods = (X.ControlMask if "--control" in args else 0) | (X.ShiftMask if "--shift" in args else 0)
        code = d.keysym_to_keycode(XK.string_to_keysym(text))
        d.screen().root.grab_key(code, mods, True, X.GrabModeAsync, X.GrabModeAsync)
        d.sync()
        print("ready", flush=True)
        while True:
            d.next_event()

    if mode == "own":
        name = args[args.index("--name") + 1] if "--name" in args else None
        mute = "--mute" in args
        drop_after = int(args[args.index("--drop-after") + 1]) if "--drop-after" in args else None
        window = make_window(d, name=name)
        window.set_selection_owner(Xatom.PRIMARY, X.CurrentTime)
        answer = serve(d, window, Xatom.PRIMARY, text, mute)
        d.sync()
        print("ready", flush=True)
        deadline = time.monotonic() + drop_after / 1000 if drop_after is not None else None
        while True:
            if deadline is not None and time.monotonic() >= deadline:
                d.set_selection_owner(Xatom.PRIMARY, X.NONE, X.CurrentTime)
                d.sync()
                deadline = None
            while d.pending_events():
                e = d.next_event()
                if e.type == X.SelectionRequest:
                    answer(e)
            time.sleep(0.005)

    if mode == "copier":
        clipboard = d.intern_atom("CLIPBOARD")
        window = make_window(d, name="copier", mapped=True, size=(200, 100))
        d.sync()
        # Wait until the window is mapped before taking the focus.
        while True:
            e = d.next_event()
            if e.type == X.MapNotify:
                break
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        letter_c = d.keysym_to_keycode(XK.string_to_keysym("c"))
        answer = serve(d, window, clipboard, text)
        print("ready", flush=True)
        while True:
            e = d.next_event()
            if e.type == X.KeyPress and e.detail == letter_c and (e.state & X.ControlMask):
                window.set_selection_owner(clipboard, X.CurrentTime)
                d.flush()
            elif e.type == X.SelectionRequest:
                answer(e)


if __name__ == "__main__":
    main()
