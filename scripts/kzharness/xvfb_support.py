"""A private X display (Xvfb) for one Windows program under Wine, driven with xdotool and
photographed with ImageMagick's import. DISPLAY is set only for what runs on that display."""
import os
import subprocess
import time

from .restoresvc_support import WineProcess, wait_until


class Xvfb:
    """A private X display for one program; DISPLAY is set only for what runs on it."""

    SIZE = (1024, 640)

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % self.SIZE,
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        self.display = ":" + number.decode()

    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True, timeout=30,
                              check=check)

    def window(self, name, timeout=60):
        def find():
            found = self.xdotool("search", "--name", name, check=False).stdout.split()
            return found[-1] if found else None
        return wait_until(find, timeout, "window " + name)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", str(path)], env=self.env(), check=True, timeout=60)
        return path

    def settled_screenshot(self, path, timeout=60):
        """A screenshot once three taken half a second apart are the same (the window has drawn
        what it shows)."""
        previous, same = None, 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.screenshot(path)
            current = path.read_bytes()
            same = same + 1 if current == previous else 0
            if same == 2:
                break
            previous = current
            time.sleep(0.5)
        return path

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def start_in_desktop(display, desktop, program, *args):
    """Starts a program in a Wine desktop of its own on the display. The session's default
    desktop may have been made by a program started without a display (the service), and
    windows on it never reach X."""
    return WineProcess("explorer", "/desktop=%s,%dx%d" % ((desktop,) + Xvfb.SIZE), program, *args,
                       env={"DISPLAY": display.display})
