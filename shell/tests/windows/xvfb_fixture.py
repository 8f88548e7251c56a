#!/usr/bin/env python3
"""An X display for the Windows program's tests under wine (the window and the tray need one),
started before them and ended after them, outside the tests' own pipes.

  xvfb_fixture.py start DIR   starts Xvfb in the background and writes DIR/display (":N") and
                              DIR/pid once it accepts clients. The display numbers tried are
                              those of MIRVEL_TEST_X_DISPLAYS ("44,45,46" or "44-46"); without it Xvfb
                              picks a free one itself. With DISPLAY set (scripts/test-windows.sh
                              gives the whole run one) it only writes that into DIR/display.
  xvfb_fixture.py stop DIR    ends that server
"""

import os
import signal
import subprocess
import sys
import time


def displays(allowed):
    """The numbers of "44,45,46" or of the range "44-46", as the other window tests read them."""
    if "-" in allowed:
        first, last = (int(n) for n in allowed.split("-", 1))
        return [str(n) for n in range(first, last + 1)]
    return [d.strip() for d in allowed.split(",") if d.strip()]


def start(folder):
    """Answers 0 once DIR/display names a display that accepts clients."""
    os.makedirs(folder, exist_ok=True)
    stop(folder)
    if os.environ.get("DISPLAY"):
        with open(os.path.join(folder, "display"), "w") as f:
            f.write(os.environ["DISPLAY"])
        return 0
    wanted = displays(os.environ.get("MIRVEL_TEST_X_DISPLAYS", ""))
    for number in wanted or [None]:
        read_end, write_end = os.pipe()
        args = ["Xvfb", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-displayfd", str(write_end)]
        if number is not None:
            args.insert(1, ":" + number)
        # Its own session and no inherited streams: ctest waits for nothing of it.
        server = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, pass_fds=(write_end,), start_new_session=True)
        os.close(write_end)
        shown = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not shown.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            shown += chunk
        os.close(read_end)
        if shown.strip():
            with open(os.path.join(folder, "pid"), "w") as f:
                f.write(str(server.pid))
            with open(os.path.join(folder, "display"), "w") as f:
                f.write(":" + shown.decode().strip())
            return 0
        server.kill()
        server.wait()
    print("xvfb_fixture: no display could be started", file=sys.stderr)
    return 1


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for name in ("pid", "display"):
        try:
            os.remove(os.path.join(folder, name))
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(start(sys.argv[2]) if sys.argv[1] == "start" else stop(sys.argv[2]))
