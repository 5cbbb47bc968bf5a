#!/usr/bin/env python3
"""Drive the built firmware uploader as a user would, in a real X server.

Starts its own Xvfb, runs the program on the xcb platform, clicks and types
into its window and its file dialog with xdotool, and plays the controller on
a pseudo-terminal with a receiver written here, independently of the C++ code.
Each scenario is its own run of the program, with its own home and line:

upload     Open file... -> type the image's path into the file dialog ->
           Update -> the receiver checks every frame and the data it
           reassembles; then the same with a second, shorter image whose size
           is a multiple of 128 -> Close, exit status 0; the settings file is
           left as it was.
apply      Settings tab -> type another device path into the device field ->
           Apply -> the settings file holds the new path and the program has
           that device open -> Close, exit status 0.
no-suffix  the typed path of an image without a suffix, with a file of the
           same name plus ".bin" beside it: the typed file is the one sent.

Usage: upload_in_x.py PATH/TO/firmware-uploader [--shots DIR]

Exit status 0 when every scenario held, 1 on a failure (with the reason, the
line's transcript, the program's output and a screenshot when ImageMagick's
import is there), 77 when the machine cannot run the check.
"""

import argparse
import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

TITLE = "Firmware Uploader, ver.3.0"
SCREEN_W, SCREEN_H = 1024, 768
WINDOW_W, WINDOW_H = 283, 452

# Centres of the controls, in window coordinates. The tab strip is 49 high;
# a tab page's controls sit 49 lower in the window than in their page.
OPEN_FILE = (24 + 40, 49 + 8 + 16)        # "Open file..." (24,8) 80x33
UPDATE = (24 + 40, 49 + 184 + 16)         # "Update" (24,184) 80x33
CLOSE = (24 + 40, 49 + 256 + 16)          # "Close" (24,256) 80x33
FIRMWARE_TAB = (70, 24)                   # first tab, x 0..141
SETTINGS_TAB = (141 + 71, 24)             # second tab, x 141..283
DEVICE_FIELD = (16 + 100, 49 + 51 + 11)   # device field (16,51) 200x22
APPLY = (16 + 40, 49 + 96 + 16)           # "Apply" (16,96) 80x33

TOTAL_TIMEOUT = 90.0
SKIP = 77

SOH, EOT, ACK, NAK, START, FILL = 0x01, 0x04, 0x06, 0x15, 0x7B, 0x1A
RESET_REQUEST = b"#100\r"
RESET_ANSWER = b"Resetting...\r\n"



def read_tail(path, limit, missing):
    """The last `limit` bytes of a log file as text, or `missing` when unreadable."""
    try:
        with open(path, "rb") as f:
            return f.read()[-limit:].decode(errors="replace")
    except OSError:
        return missing

class CheckFailed(Exception):
    pass


class Timeout(Exception):
    pass


def _die_with_parent():
    # A child left behind by a killed check would hold the display or the pty.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def log(message):
    print("[%6.2f] %s" % (time.monotonic() - T0, message), flush=True)


T0 = time.monotonic()


# ---------------------------------------------------------------- X server

class XServer:
    def __init__(self, workdir):
        self.proc = None
        self.display = None
        self.log_path = os.path.join(workdir, "xvfb.log")

    def start(self):
        read_end, write_end = os.pipe()
        with open(self.log_path, "wb") as out:
            # -displayfd lets the server pick a free display number itself,
            # which no probing of lock files could do without a race.
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 "%dx%dx24" % (SCREEN_W, SCREEN_H), "-nolisten", "tcp", "-noreset"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                pass_fds=(write_end,), preexec_fn=_die_with_parent)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                os.close(read_end)
                raise CheckFailed("Xvfb did not start: %s" % self._log_tail())
            ready, _, _ = select.select([read_end], [], [], left)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            raise CheckFailed("Xvfb gave no display number: %s" % self._log_tail())
        self.display = ":" + number.strip().decode()
        self._wait_accepting(deadline)
        log("Xvfb is up on display %s" % self.display)

    def _wait_accepting(self, deadline):
        path = "/tmp/.X11-unix/X" + self.display[1:]
        while time.monotonic() < deadline:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(path)
                ok = subprocess.run(["xdpyinfo", "-display", self.display],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    timeout=5).returncode == 0 if shutil.which("xdpyinfo") else True
                if ok:
                    return
            except (OSError, subprocess.TimeoutExpired):
                pass
            time.sleep(0.1)
        raise CheckFailed("display %s never accepted connections" % self.display)

    def _log_tail(self):
        return read_tail(self.log_path, 2000, "(no log)")

    def stop(self):
        stop_process(self.proc)


def stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(3)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(3)


# ---------------------------------------------------------------- xdotool

class Desktop:
    def __init__(self, display, shots_dir):
        self.env = dict(os.environ, DISPLAY=display)
        self.shots_dir = shots_dir
        self.shot_count = 0

    def xdo(self, *args, timeout=10):
        try:
            done = subprocess.run(["xdotool", *map(str, args)], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CheckFailed("xdotool %s did not finish in %s s" % (" ".join(map(str, args)), timeout))
        return done.returncode, done.stdout.decode(errors="replace")

    def windows(self, pid):
        # Every mapped top-level window of the process, with its geometry.
        _, out = self.xdo("search", "--onlyvisible", "--pid", pid)
        found = []
        for line in out.split():
            if line.isdigit():
                geometry = self.geometry(int(line))
                if geometry:
                    found.append((int(line), geometry))
        return found

    def geometry(self, window):
        rc, out = self.xdo("getwindowgeometry", "--shell", window)
        if rc != 0:
            return None
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            return None

    def name(self, window):
        rc, out = self.xdo("getwindowname", window)
        return out.strip() if rc == 0 else ""

    def focus(self):
        rc, out = self.xdo("getwindowfocus")
        return int(out.strip()) if rc == 0 and out.strip().isdigit() else 0

    def pointer(self):
        _, out = self.xdo("getmouselocation", "--shell")
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values.get("X", -1)), int(values.get("Y", -1))

    def click(self, x, y):
        # mousemove --sync waits for the pointer to arrive, and so never
        # returns when it is there already.
        if self.pointer() != (x, y):
            rc, _ = self.xdo("mousemove", "--sync", x, y)
            if rc != 0:
                raise CheckFailed("could not move the pointer to %d,%d" % (x, y))
        time.sleep(0.15)
        rc, _ = self.xdo("click", "1")
        if rc != 0:
            raise CheckFailed("could not click at %d,%d" % (x, y))

    def type_text(self, text):
        rc, _ = self.xdo("type", "--delay", "15", text, timeout=30)
        if rc != 0:
            raise CheckFailed("xdotool could not type %r" % text)

    def key(self, *keys):
        rc, _ = self.xdo("key", *keys)
        if rc != 0:
            raise CheckFailed("xdotool could not press %s" % " ".join(keys))

    def shot(self, label, into=None):
        directory = into or self.shots_dir
        if not directory or not shutil.which("import"):
            return None
        self.shot_count += 1
        path = os.path.join(directory, "%02d-%s.png" % (self.shot_count, label))
        try:
            subprocess.run(["import", "-window", "root", path], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        except subprocess.TimeoutExpired:
            return None
        return path if os.path.exists(path) else None


# ---------------------------------------------------------------- the controller

class Pty:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        # Holding the slave open keeps the master readable while the program
        # closes and reopens the port.
        self.path = os.ttyname(self.slave)

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Controller(threading.Thread):
    """The controller's side of the line, written from the protocol alone.

    Answers each reset request with "Resetting...", the first start byte with
    NAK, then takes 132-byte frames, checks each and ACKs the good ones, until
    EOT. Everything that happens is noted for the verdict.
    """

    def __init__(self, pty):
        super().__init__(daemon=True)
        self.pty = pty
        self.stop_event = threading.Event()
        self.changed = threading.Condition()
        self.transcript = []           # (time, "rx"/"tx", bytes)
        self.before_start = bytearray()
        self.resets_answered = 0
        self.started = False
        self.extra_start_bytes = 0
        self.frame = None
        self.frames = 0
        self.data = bytearray()
        self.problems = []
        self.eot_count = 0
        self.after_eot = bytearray()

    def run(self):
        while not self.stop_event.is_set():
            ready, _, _ = select.select([self.pty.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.pty.master, 4096)
            except OSError as error:
                self.problem("reading the line failed: %s" % error)
                return
            if not chunk:
                continue
            self.transcript.append((time.monotonic() - T0, "rx", chunk))
            with self.changed:
                for byte in chunk:
                    self.take(byte)
                self.changed.notify_all()

    def send(self, data):
        os.write(self.pty.master, data)
        self.transcript.append((time.monotonic() - T0, "tx", data))

    def problem(self, text):
        self.problems.append(text)

    def take(self, byte):
        if self.eot_count:
            self.after_eot.append(byte)
            return
        if not self.started:
            if byte == START:
                self.started = True
                self.send(bytes([NAK]))
                return
            self.before_start.append(byte)
            if self.before_start.endswith(RESET_REQUEST):
                self.resets_answered += 1
                self.send(RESET_ANSWER)
            return
        if self.frame is not None:
            self.frame.append(byte)
            if len(self.frame) == 132:
                self.check_frame(bytes(self.frame))
                self.frame = None
            return
        if byte == SOH:
            self.frame = bytearray([byte])
        elif byte == EOT:
            self.eot_count = 1
        elif byte == START and self.frames == 0:
            self.extra_start_bytes += 1   # sent before our NAK was seen: harmless
        else:
            self.problem("byte 0x%02X where a frame (SOH) or EOT should start, after %d frames"
                         % (byte, self.frames))

    def check_frame(self, frame):
        index = self.frames + 1
        number, complement, payload, checksum = frame[1], frame[2], frame[3:131], frame[131]
        faults = []
        if number != index % 256:
            faults.append("block number 0x%02X, expected 0x%02X" % (number, index % 256))
        if complement != 255 - number:
            faults.append("complement 0x%02X of number 0x%02X" % (complement, number))
        if checksum != sum(payload) % 256:
            faults.append("checksum 0x%02X, the data sum to 0x%02X" % (checksum, sum(payload) % 256))
        if faults:
            self.problem("frame %d: %s" % (index, "; ".join(faults)))
            self.send(bytes([NAK]))
            return
        self.frames = index
        self.data += payload
        self.send(bytes([ACK]))

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(min(left, 0.1))
        return True

    def stop(self):
        self.stop_event.set()
        self.join(2)

    def dump(self, limit=40):
        # Runs of one direction are joined: the program paces its bytes, so
        # a frame arrives in many small reads.
        runs = []
        for stamp, direction, data in self.transcript:
            if runs and runs[-1][1] == direction:
                runs[-1][2].extend(data)
            else:
                runs.append((stamp, direction, bytearray(data)))
        lines = []
        for stamp, direction, data in runs[:limit]:
            shown = data.hex(" ") if len(data) <= 16 else "%s ... %s" % (data[:8].hex(" "), data[-4:].hex(" "))
            lines.append("  %7.3f %s %4d bytes %s" % (stamp, direction, len(data), shown))
        if len(runs) > limit:
            lines.append("  ... %d more runs" % (len(runs) - limit))
        return "\n".join(lines)


# ---------------------------------------------------------------- the program

class Program:
    def __init__(self, path, home, workdir, display, tag):
        self.path = path
        self.home = home
        self.display = display
        self.out_path = os.path.join(workdir, "program-%s.log" % tag)
        self.runtime = os.path.join(workdir, "runtime")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.proc = None

    def start(self):
        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE"):
            env.pop(name, None)
        env.update(DISPLAY=self.display, QT_QPA_PLATFORM="xcb", HOME=self.home,
                   XDG_RUNTIME_DIR=self.runtime)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([self.path], env=env, cwd=self.home,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                         preexec_fn=_die_with_parent)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        return read_tail(self.out_path, 3000, "")

    def open_files(self):
        found = set()
        base = "/proc/%d/fd" % self.proc.pid
        try:
            for fd in os.listdir(base):
                try:
                    found.add(os.readlink(os.path.join(base, fd)))
                except OSError:
                    pass
        except OSError:
            pass
        return found

    def stop(self):
        stop_process(self.proc)


class Session:
    """One run of the program and its main window."""

    def __init__(self, desktop, program):
        self.desktop = desktop
        self.program = program
        self.window = None
        self.origin = None

    def find_window(self):
        # Polled rather than "search --sync", so that a program that dies
        # at start-up is reported at once, with its output.
        deadline = time.monotonic() + 20
        while self.window is None:
            if not self.program.running():
                raise CheckFailed("the program exited with status %s before its window appeared"
                                  % self.program.proc.returncode)
            if time.monotonic() > deadline:
                raise CheckFailed("no window titled %r appeared within 20 s" % TITLE)
            _, out = self.desktop.xdo("search", "--onlyvisible", "--name", "^%s$" % TITLE.replace(".", r"\."))
            mine = {w for w, _ in self.desktop.windows(self.program.proc.pid)}
            for word in out.split():
                if word.isdigit() and int(word) in mine:
                    self.window = int(word)
                    break
            else:
                time.sleep(0.2)
        # Mapped is not yet drawn: give the first paint time before clicking.
        time.sleep(1.0)
        self.origin = self.desktop.geometry(self.window)
        x, y, w, h = self.origin
        log("main window 0x%x at %d,%d size %dx%d" % (self.window, x, y, w, h))
        if (w, h) != (WINDOW_W, WINDOW_H):
            raise CheckFailed("the window is %dx%d, not %dx%d" % (w, h, WINDOW_W, WINDOW_H))
        cx, cy = (SCREEN_W - w) / 2, (SCREEN_H - h) / 2
        if abs(x - cx) > 2 or abs(y - cy) > 2:
            raise CheckFailed("the window is at %d,%d, not centred (%.1f,%.1f) on the %dx%d screen"
                              % (x, y, cx, cy, SCREEN_W, SCREEN_H))
        self.check_fixed_size()

    def check_fixed_size(self):
        # A window manager honours these hints; equal minimum and maximum is
        # what keeps the user from resizing the window.
        if not shutil.which("xprop"):
            return
        done = subprocess.run(["xprop", "-id", str(self.window), "WM_NORMAL_HINTS"],
                              env=self.desktop.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=10)
        hints = done.stdout.decode(errors="replace")
        wanted = "%d by %d" % (WINDOW_W, WINDOW_H)
        if ("minimum size: " + wanted) not in hints or ("maximum size: " + wanted) not in hints:
            raise CheckFailed("the window can be resized: its size hints are\n%s" % hints.strip())

    def click(self, point, what):
        if not self.program.running():
            raise CheckFailed("the program is gone before clicking %s (exit status %s)"
                              % (what, self.program.proc.returncode))
        x, y = self.origin[0] + point[0], self.origin[1] + point[1]
        log("click %s at %d,%d" % (what, x, y))
        self.desktop.click(x, y)

    def other_windows(self):
        return [(w, g) for w, g in self.desktop.windows(self.program.proc.pid)
                if w != self.window and g[2] >= 100 and g[3] >= 60]

    def choose_file(self, path):
        self.click(OPEN_FILE, '"Open file..."')
        dialog = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and dialog is None:
            others = self.other_windows()
            if others:
                dialog = others[0]
            else:
                time.sleep(0.1)
        if dialog is None:
            raise CheckFailed('no file dialog appeared after clicking "Open file..."')
        # Keys typed before the dialog holds the keyboard focus would be lost.
        deadline = time.monotonic() + 5
        while self.desktop.focus() != dialog[0]:
            if time.monotonic() > deadline:
                raise CheckFailed("the file dialog never got the keyboard focus (it is on 0x%x)"
                                  % self.desktop.focus())
            time.sleep(0.1)
        time.sleep(0.5)
        log("file dialog 0x%x %r at %d,%d size %dx%d"
            % ((dialog[0], self.desktop.name(dialog[0])) + dialog[1]))
        self.desktop.shot("file-dialog")
        # The dialog opens with the caret in its file name field: type there.
        self.desktop.type_text(path)
        time.sleep(0.3)
        self.desktop.shot("path-typed")
        self.desktop.key("Return")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if all(w != dialog[0] for w, _ in self.other_windows()):
                break
            time.sleep(0.1)
        else:
            raise CheckFailed("the file dialog did not close after typing %s and Return" % path)
        time.sleep(0.5)
        if self.other_windows():
            raise CheckFailed("a window appeared after choosing the file: %r"
                              % [self.desktop.name(w) for w, _ in self.other_windows()])
        self.desktop.shot("file-loaded")

    def close_and_wait(self):
        self.click(CLOSE, '"Close"')
        try:
            status = self.program.proc.wait(5)
        except subprocess.TimeoutExpired:
            raise CheckFailed('the program was still running 5 s after "Close"')
        if status != 0:
            raise CheckFailed('the program exited with status %s after "Close"' % status)
        log("the program exited with status 0")


# ---------------------------------------------------------------- scenarios

def padded(image):
    return image + bytes([FILL]) * (128 - len(image) % 128)


def upload(desktop, session, line, image, label, decoy=None):
    """One press of Update with a fresh controller on the line; checks what it received.

    decoy: (bytes, description) of an image that must not be the one sent.
    """
    pad = 128 - len(image) % 128
    expected = padded(image)
    controller = Controller(line)
    controller.start()
    try:
        session.click(UPDATE, '"Update"')
        if not controller.wait_for(lambda: controller.eot_count or controller.problems, 20):
            raise CheckFailed("no EOT within 20 s of clicking Update; %d good frames, "
                              "%d reset requests answered, start byte %s seen"
                              % (controller.frames, controller.resets_answered,
                                 "was" if controller.started else "not"))
        desktop.shot(label + "-after-eot")
        log("EOT after %d frames; waiting for the program to finish" % controller.frames)
        # The program waits 3 s after EOT ("Saving configuration...") and
        # must send nothing more meanwhile.
        time.sleep(3.5)
        desktop.shot(label + "-finished")

        if controller.problems:
            raise CheckFailed("the controller saw bad traffic:\n  " + "\n  ".join(controller.problems))
        if bytes(controller.before_start) != RESET_REQUEST:
            raise CheckFailed("before the start byte the line carried %r, expected one reset request %r"
                              " (answered at once)" % (bytes(controller.before_start), RESET_REQUEST))
        if controller.eot_count != 1:
            raise CheckFailed("%d EOT bytes, expected exactly one" % controller.eot_count)
        if controller.after_eot:
            raise CheckFailed("bytes after EOT: %s" % controller.after_eot.hex(" "))
        got = bytes(controller.data)
        if decoy and got == padded(decoy[0]):
            raise CheckFailed("the controller received %s" % decoy[1])
        if got != expected:
            first = next((i for i in range(min(len(got), len(expected))) if got[i] != expected[i]),
                         min(len(got), len(expected)))
            raise CheckFailed("received %d data bytes, expected %d (%d image bytes and %d fill);"
                              " first difference at offset %d"
                              % (len(got), len(expected), len(image), pad, first))
        log("controller received %d frames = the %d-byte image + %d bytes 0x1A, one EOT, nothing after"
            % (controller.frames, len(image), pad))
    except BaseException:
        print("line transcript (time, direction, bytes):\n%s" % (controller.dump() or "  (nothing)"),
              file=sys.stderr)
        raise
    finally:
        controller.stop()


def make_home(work, name, line):
    home = os.path.join(work, name)
    os.makedirs(home)
    with open(os.path.join(home, "quordev.conf"), "wb") as f:
        f.write(b"[DOSER]\nCOM=%s\n" % line.path.encode())
    return home


def write_image(work, name, image):
    directory = os.path.join(work, "images")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(image)
    return path


def scenario_upload(desktop, program_path, work, display):
    """Two uploads in one run through the file dialog, then Close."""
    line = Pty()
    program = None
    try:
        home = make_home(work, "home-upload", line)
        settings = os.path.join(home, "quordev.conf")
        with open(settings, "rb") as f:
            settings_before = f.read()
        # The second image is shorter, so stale bytes of the first would show,
        # and a multiple of 128, so it needs a whole block of fill.
        first, second = os.urandom(300), os.urandom(256)
        first_path = write_image(work, "pump-firmware.bin", first)
        second_path = write_image(work, "pump-firmware-2.bin", second)

        program = Program(program_path, home, work, display, "upload")
        program.start()
        session = Session(desktop, program)
        session.find_window()
        desktop.shot("started")

        session.choose_file(first_path)
        upload(desktop, session, line, first, "first")
        log("again, with a shorter image, in the same run")
        session.choose_file(second_path)
        upload(desktop, session, line, second, "second")

        session.close_and_wait()
        with open(settings, "rb") as f:
            if f.read() != settings_before:
                raise CheckFailed("the settings file changed although Apply was never pressed")
    except BaseException:
        report_failure(desktop, program)
        raise
    finally:
        if program:
            program.stop()
        line.close()


def scenario_apply(desktop, program_path, work, display):
    """A typed device path on the Settings tab, Apply, then Close."""
    first, second = Pty(), Pty()
    program = None
    try:
        home = make_home(work, "home-apply", first)
        settings = os.path.join(home, "quordev.conf")
        program = Program(program_path, home, work, display, "apply")
        program.start()
        session = Session(desktop, program)
        session.find_window()
        session.click(SETTINGS_TAB, 'the "Settings" tab')
        time.sleep(0.5)
        desktop.shot("settings-tab")
        session.click(DEVICE_FIELD, "the device field")
        time.sleep(0.3)
        desktop.key("ctrl+a")
        desktop.type_text(second.path)
        time.sleep(0.3)
        desktop.shot("device-typed")
        session.click(APPLY, '"Apply"')
        # Apply saves, waits one second, then opens the port.
        time.sleep(1.5)
        desktop.shot("applied")
        if session.other_windows():
            raise CheckFailed("a window appeared after Apply: %r"
                              % [desktop.name(w) for w, _ in session.other_windows()])
        with open(settings, "rb") as f:
            content = f.read()
        wanted = b"\xef\xbb\xbf[DOSER]\nCOM=%s\n\n" % second.path.encode()
        if content != wanted:
            raise CheckFailed("after Apply the settings file holds %r, expected %r" % (content, wanted))
        log("settings file now names %s" % second.path)
        open_now = program.open_files()
        if second.path not in open_now:
            raise CheckFailed("after Apply the program does not hold %s open (it holds %s)"
                              % (second.path, sorted(p for p in open_now if p.startswith("/dev/"))))
        if first.path in open_now:
            raise CheckFailed("after Apply the program still holds the old device %s open" % first.path)
        log("the program has %s open" % second.path)
        # "Close" lives on the Firmware tab.
        session.click(FIRMWARE_TAB, 'the "Firmware" tab')
        time.sleep(0.5)
        desktop.shot("back-on-firmware-tab")
        session.close_and_wait()
    except BaseException:
        report_failure(desktop, program)
        raise
    finally:
        if program:
            program.stop()
        first.close()
        second.close()


def scenario_no_suffix(desktop, program_path, work, display):
    """The typed path of an image without a suffix loads that very file.

    A file of the same name plus ".bin" lies beside it, so a dialog that
    adds the offered suffix to the typed name would load the wrong image.
    """
    line = Pty()
    program = None
    try:
        home = make_home(work, "home-no-suffix", line)
        image, decoy = os.urandom(200), os.urandom(520)
        path = write_image(work, "doser-image", image)
        write_image(work, "doser-image.bin", decoy)
        program = Program(program_path, home, work, display, "no-suffix")
        program.start()
        session = Session(desktop, program)
        session.find_window()
        session.choose_file(path)
        upload(desktop, session, line, image, "no-suffix",
               decoy=(decoy, "the file %s.bin, not the typed %s" % (path, path)))
        session.close_and_wait()
    except BaseException:
        report_failure(desktop, program)
        raise
    finally:
        if program:
            program.stop()
        line.close()


SCENARIOS = (
    ("upload", "load two images through the file dialog and upload each", scenario_upload),
    ("apply", "type another device on the Settings tab and apply it", scenario_apply),
    ("no-suffix", "type the path of an image without a suffix and upload it", scenario_no_suffix),
)


def report_failure(desktop, program):
    where = desktop.shots_dir or tempfile.mkdtemp(prefix="upload-in-x-failure-")
    path = desktop.shot("failure", into=where)
    if path:
        print("screenshot at failure: %s" % path, file=sys.stderr)
    if program is not None and program.proc is not None:
        output = program.output().strip()
        status = program.proc.poll()
        print("program %s; its output:\n%s" % ("running" if status is None else "exited with %s" % status,
                                               output or "  (none)"), file=sys.stderr)


def callout_devices():
    # Links are not followed: /dev/fd leads into /proc and on to anywhere.
    found = []
    for directory, _, files in os.walk("/dev", onerror=lambda error: None):
        found += [os.path.join(directory, f) for f in files if f[:3].lower() == "cu."]
    return found


def missing_tools():
    return [tool for tool in ("Xvfb", "xdotool") if not shutil.which(tool)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", help="the built firmware-uploader")
    parser.add_argument("--shots", help="directory for screenshots of every step (needs ImageMagick's import)")
    args = parser.parse_args()

    program_path = os.path.abspath(args.program)
    if not os.access(program_path, os.X_OK):
        print("FAIL: %s is not an executable program" % program_path, file=sys.stderr)
        return 1
    missing = missing_tools()
    if missing:
        print("SKIP: missing %s" % ", ".join(missing), file=sys.stderr)
        return SKIP
    listed = callout_devices()
    if listed:
        # The device field would list them, and Apply would take the first
        # instead of the typed path.
        print("SKIP: this machine has callout devices %s" % listed[:3], file=sys.stderr)
        return SKIP
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)

    def on_alarm(signum, frame):
        raise Timeout("the check did not finish within %d s" % TOTAL_TIMEOUT)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, lambda s, f: sys.exit(1))
    signal.alarm(int(TOTAL_TIMEOUT))

    work = tempfile.mkdtemp(prefix="upload-in-x-")
    xserver = XServer(work)
    failed = []
    try:
        xserver.start()
        desktop = Desktop(xserver.display, args.shots)
        # Each scenario has its own program run, home and line, so one
        # failure does not hide what the others would find.
        for number, (name, what, scenario) in enumerate(SCENARIOS, 1):
            log("scenario %d (%s): %s" % (number, name, what))
            try:
                scenario(desktop, program_path, work, xserver.display)
                log("scenario %s passed" % name)
            except CheckFailed as failure:
                print("FAIL [%s]: %s" % (name, failure), file=sys.stderr, flush=True)
                failed.append(name)
    except (CheckFailed, Timeout) as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        xserver.stop()
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        print("FAIL: %d of %d scenarios failed: %s" % (len(failed), len(SCENARIOS), ", ".join(failed)),
              file=sys.stderr)
        return 1
    print("PASS: all %d scenarios held" % len(SCENARIOS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
